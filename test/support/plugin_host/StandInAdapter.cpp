// The stand-in adapter library. STANDIN_WITHOUT_V2 leaves out the V2 registration,
// STANDIN_WITHOUT_REGISTER both registrations.
#include "test/support/plugin_host/StandInJournal.h"

using namespace ferrow::pluginhost;
namespace standin = ferrow::test::standin;

namespace {
// Runs while the loader maps the library, before dlopen returns, so this entry comes ahead of
// those from the functions below.
__attribute__((constructor)) void OnLoad() {
    standin::Record("load palvask");
}
// Runs when the library is really unloaded or the process exits; a dlclose that leaves other
// references open adds no entry.
__attribute__((destructor)) void OnUnload() {
    standin::Record("unload palvask");
}
} // namespace

extern "C" {

// The C linkage keeps the name unmangled and the default visibility exports it, so a lookup by
// plain name finds it. The answer is whatever SetAdapterVersion last stored, 200 at first.
__attribute__((visibility("default"))) int32_t PluginAdapterVersion() {
    standin::Record("PluginAdapterVersion");
    return standin::AdapterVersion();
}

#if !defined(STANDIN_WITHOUT_V2) && !defined(STANDIN_WITHOUT_REGISTER)
__attribute__((visibility("default"))) void RegisterFerrowCallBackV2(IsValidToSendFn isValid,
                                                                     SendPbFn sendPb,
                                                                     SendPbV2Fn sendPbV2,
                                                                     ExecPluginCmdFn exec) {
    standin::Record("RegisterFerrowCallBackV2");
    // The initialiser is positional and must follow the member order of standin::Callbacks.
    standin::SetCallbacks({isValid, sendPb, sendPbV2, exec});
}
#endif

#if !defined(STANDIN_WITHOUT_REGISTER)
__attribute__((visibility("default"))) void RegisterFerrowCallBack(IsValidToSendFn isValid,
                                                                   SendPbFn sendPb,
                                                                   ExecPluginCmdFn exec) {
    standin::Record("RegisterFerrowCallBack");
    // The nullptr fills the sendPbV2 slot so that exec lands in the fourth member. The whole set
    // is replaced, so a sendPbV2 registered earlier is gone afterwards.
    standin::SetCallbacks({isValid, sendPb, nullptr, exec});
}
#endif
}
