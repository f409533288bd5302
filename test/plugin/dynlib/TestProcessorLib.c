/*
 * A processor library for the loader and proxy tests. Built several times with
 * different definitions: TEST_VERSION, TEST_NAME, TEST_NO_INTERFACE (no table at all)
 * and TEST_NULL_<ENTRY> (that entry of the table left null).
 */
#include <stddef.h>

#include "test/plugin/dynlib/TestProcessorProbe.h"

#ifndef TEST_VERSION
#define TEST_VERSION PROCESSOR_INTERFACE_VERSION
#endif
#ifndef TEST_NAME
#define TEST_NAME "test_dynamic_processor"
#endif

#define EXPORT __attribute__((visibility("default")))
/* Variants leave some entries out of the table. */
#define ENTRY __attribute__((unused)) static

static quenlo_test_probe_t probe = {.init_result = 0, .store_state = 1};
/* One state per processor object, so the test can tell them apart. */
static int32_t states[QUENLO_TEST_PROBE_SLOTS];

EXPORT quenlo_test_probe_t* quenlo_test_probe(void) {
    return &probe;
}

ENTRY int32_t test_init(processor_instance_t* instance, const void* config, void* context) {
    int32_t n = probe.init_calls++;
    if (n < QUENLO_TEST_PROBE_SLOTS) {
        probe.init_records[n] = instance;
        probe.init_configs[n] = config;
        probe.init_contexts[n] = context;
        if (probe.store_state) {
            instance->plugin_state = &states[n];
        }
    }
    return probe.init_result;
}

ENTRY void test_finalize(void* state) {
    int32_t n = probe.finalize_calls++;
    if (n < QUENLO_TEST_PROBE_SLOTS) {
        probe.finalized_states[n] = state;
    }
    if (probe.finalize_counter != NULL) {
        ++*probe.finalize_counter;
    }
}

ENTRY void test_process(void* state, void* group) {
    int32_t n = probe.process_calls++;
    if (n < QUENLO_TEST_PROBE_SLOTS) {
        probe.process_states[n] = state;
        probe.process_groups[n] = group;
    }
}

#ifndef TEST_NO_INTERFACE
EXPORT const processor_interface_t processor_interface = {
    TEST_VERSION,
#ifdef TEST_NULL_NAME
    NULL,
#else
    TEST_NAME,
#endif
    NULL,
#ifdef TEST_NULL_INIT
    NULL,
#else
    test_init,
#endif
#ifdef TEST_NULL_FINALIZE
    NULL,
#else
    test_finalize,
#endif
#ifdef TEST_NULL_PROCESS
    NULL,
#else
    test_process,
#endif
};
#endif
