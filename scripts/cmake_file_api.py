"""The targets of a configured build, as CMake's file API describes them (a build
directory configured with the query .cmake/api/v1/query/codemodel-v2)."""
import json
import os


def codemodel_targets(build_dir):
    """Returns (the codemodel's paths: "source" and "build", [the target objects of the
    first configuration])."""
    reply = os.path.join(build_dir, ".cmake", "api", "v1", "reply")
    index = max(f for f in os.listdir(reply) if f.startswith("index-"))
    with open(os.path.join(reply, index)) as f:
        model_file = next(o["jsonFile"] for o in json.load(f)["objects"] if o["kind"] == "codemodel")
    with open(os.path.join(reply, model_file)) as f:
        model = json.load(f)
    targets = []
    for ref in model["configurations"][0]["targets"]:
        with open(os.path.join(reply, ref["jsonFile"])) as f:
            targets.append(json.load(f))
    return model["paths"], targets
