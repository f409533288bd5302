/*
 * The function table a processor library exports under the data symbol
 * "processor_interface", and the two-word record each processor object hands to it.
 * Plain C, so that a library can be written in either language. The pointers handed
 * over are the agent's own objects (the configuration's Json::Value, the pipeline's
 * CollectionPipelineContext, the PipelineEventGroup being processed): a library can
 * use them only when it is built against the same definitions.
 */
#ifndef QUENLO_PLUGIN_PROCESSOR_DYNAMIC_C_PROCESSOR_INTERFACE_H
#define QUENLO_PLUGIN_PROCESSOR_DYNAMIC_C_PROCESSOR_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The only interface version the agent accepts. */
#define PROCESSOR_INTERFACE_VERSION 100

typedef struct processor_instance_t processor_instance_t;

typedef struct processor_interface_t {
    int32_t version;
    /* The processor's type name, NUL-terminated. */
    const char* name;
    /* Never read by the agent. */
    const void* reserved;
    /* Once per processor object: stores the library's state in instance->plugin_state;
     * 0 for success. */
    int32_t (*init)(processor_instance_t* instance, const void* config, void* context);
    /* Once, when the object goes, with whatever state init left (possibly null). */
    void (*finalize)(void* plugin_state);
    /* For every event group; may run on several threads at once with one state. */
    void (*process)(void* plugin_state, void* group);
} processor_interface_t;

struct processor_instance_t {
    const processor_interface_t* plugin;
    void* plugin_state;
};

#ifdef __cplusplus
}
#endif

#endif
