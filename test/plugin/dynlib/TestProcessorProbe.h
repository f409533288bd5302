/*
 * What a test processor library records of the calls it receives, read and steered by
 * the tests through the library's exported quenlo_test_probe().
 */
#ifndef QUENLO_TEST_PLUGIN_TEST_PROCESSOR_PROBE_H
#define QUENLO_TEST_PLUGIN_TEST_PROCESSOR_PROBE_H

#include <stdint.h>

#include "plugin/processor/DynamicCProcessorInterface.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUENLO_TEST_PROBE_SLOTS 16

typedef struct quenlo_test_probe_t {
    /* Steering: what init returns, and whether it stores a state first. */
    int32_t init_result;
    int32_t store_state;
    /* Test-owned; finalize adds one to it, so it can be read after the library is gone. */
    int32_t* finalize_counter;

    int32_t init_calls;
    processor_instance_t* init_records[QUENLO_TEST_PROBE_SLOTS];
    const void* init_configs[QUENLO_TEST_PROBE_SLOTS];
    void* init_contexts[QUENLO_TEST_PROBE_SLOTS];
    int32_t finalize_calls;
    void* finalized_states[QUENLO_TEST_PROBE_SLOTS];
    int32_t process_calls;
    void* process_states[QUENLO_TEST_PROBE_SLOTS];
    void* process_groups[QUENLO_TEST_PROBE_SLOTS];
} quenlo_test_probe_t;

typedef quenlo_test_probe_t* (*quenlo_test_probe_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
