#include "plugin/ConfigReference.h"

#include <string_view>

#include "app_config/loader/AgentConfigKeys.h"
#include "collection_pipeline/GlobalConfig.h"
#include "collection_pipeline/UnknownParams.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "common/ParamTable.h"

namespace ferrow {

namespace {

constexpr char kHeader[] = R"md(# Pipeline configuration reference

<!-- Generated from the agent's key tables; do not edit. Regenerate with
     ninja -C build quenlo_config_reference && build/src/plugin/quenlo_config_reference > docs/configuration.md -->

Every key the agent reads from a pipeline configuration (one JSON or YAML file per
pipeline), by plug-in type. The agent names a key it does not know in a WARNING and a
`CATEGORY_CONFIG_ALARM`, with the nearest known key, and starts the pipeline without
it. Types not listed here run in the plug-in host, which reads their keys itself. A
pipeline file, or a directory of them, that a user other than the agent's own (or root)
may write is not read: an ERROR and a `CATEGORY_CONFIG_ALARM` name it, its mode and its
owner, and what ran from it before runs on until it is mended.

A nested key is written with its path: `Multiline.Mode` is the member `Mode` of the
object `Multiline`, `relabel_configs[].regex` the member `regex` of each object of the
list `relabel_configs`. A default "(flag x)" comes from the agent's command-line flag
`x`.
)md";

// A table cell: no line breaks, no column separators.
std::string Cell(std::string_view text) {
    std::string cell;
    for (char c : text) {
        if (c == '|') {
            cell += "\\|";
        } else if (c == '\n') {
            cell += ' ';
        } else {
            cell += c;
        }
    }
    return cell;
}

// The default as code, a note in parentheses after it as text.
std::string DefaultCell(std::string_view text) {
    if (text.empty()) {
        return "";
    }
    const size_t note = text.find(" (");
    const std::string_view value = note == std::string_view::npos ? text : text.substr(0, note);
    std::string cell = "`" + Cell(value) + "`";
    if (note != std::string_view::npos) {
        cell += Cell(text.substr(note));
    }
    return cell;
}

void AppendRows(const ParamTable& table, const std::string& prefix, std::string& out) {
    for (const ParamSpec& spec : table.keys) {
        const std::string path = prefix + std::string(spec.key);
        out += "| `" + Cell(path) + "` | " + std::string(ParamKindName(spec.kind)) + " | "
            + DefaultCell(spec.defaultValue) + " | " + (spec.required ? "yes" : "no") + " | " + Cell(spec.meaning)
            + " |\n";
        if (spec.members != nullptr) {
            AppendRows(*spec.members, path + (spec.kind == ParamKind::kObjectList ? "[]." : "."), out);
        }
    }
    for (const ParamTable* part : table.parts) {
        AppendRows(*part, prefix, out);
    }
}

bool HasKeys(const ParamTable& table) {
    if (!table.keys.empty()) {
        return true;
    }
    for (const ParamTable* part : table.parts) {
        if (HasKeys(*part)) {
            return true;
        }
    }
    return false;
}

void AppendTable(const ParamTable& table, std::string& out) {
    if (!HasKeys(table)) {
        out += "No keys besides `Type`.\n";
        return;
    }
    out += "| key | type | default | required | meaning |\n|---|---|---|---|---|\n";
    AppendRows(table, "", out);
}

void AppendCategory(const PluginRegistry& registry, PluginCategory category, const char* title, std::string& out) {
    out += "\n## ";
    out += title;
    out += "\n";
    for (const PluginRegistry::PluginEntry& entry : registry.ListPlugins()) {
        if (entry.category != category || entry.params == nullptr) {
            continue;
        }
        out += "\n### " + entry.name + "\n\n";
        if (entry.singleton) {
            out += "At most one pipeline holds this input.\n\n";
        }
        AppendTable(*entry.params, out);
    }
}

} // namespace

std::string RenderConfigReference(const PluginRegistry& registry) {
    std::string out = kHeader;
    out += "\n## The configuration file\n\n";
    AppendTable(kPipelineConfigParams, out);
    out += "\nEvery entry of `inputs`, `processors` and `flushers` names its plug-in type in `Type`.\n";

    out += "\n## global\n\n";
    AppendTable(GlobalConfig::sParams, out);
    if (const ParamTable* tagger = registry.GetParamTable(PLUGIN_PROCESSOR, "processor_tag_native")) {
        out += "\nThe tag keys, read by `processor_tag_native`:\n\n";
        AppendTable(*tagger, out);
    }
    out += "\nA pipeline with plug-ins of the plug-in host hands every other member of `global` to it.\n";

    out += "\n## Match (every flusher)\n\n";
    out += "Without `Match` a flusher gets every group of the pipeline.\n\n";
    AppendTable(kFlusherMatchParams, out);

    AppendCategory(registry, PLUGIN_INPUT, "Inputs", out);
    AppendCategory(registry, PLUGIN_PROCESSOR, "Processors", out);
    AppendCategory(registry, PLUGIN_FLUSHER, "Flushers", out);

    out += R"md(
## The agent configuration

The agent configuration ("quenlo_config.json" beside the executable in the compatibility
layout, `--ferrow_mode=true`, or the file `--quenlo_config` names; the JSON files of its
"config.d" directory are merged into it in the order of their names) is one JSON object.
Each of its keys is either one of those below or the name of one of the agent's flags
(`quenlo --help` lists them), which the key sets: `"a": {"b": v}` sets the flag `a_b`. A
flag's value may be written as JSON text as well as a number or a bool; the keys below
take only the type named. At the start the agent names each key it does not know, with
the nearest known key, and each value of the wrong type, with the type it needs, in a
WARNING (on standard error too) and a `FERROW_CONFIG_ALARM`, and goes on without it: the
setting keeps its default. Neither shows a value. The log shows the document with every
secret hidden: a secret setting's value, that of a key whose name is a slip of a secret
setting's ("default_acess_key"), holds one ("default_access_key_secret") or a word that
names a secret ("access_key_secret", "password", "token") or a slip of such a word
("zaq_pasword"), and any text holding a secret's value, under any key.

)md";
    AppendTable(AgentConfigParams(), out);
    return out;
}

} // namespace ferrow
