// The built-in file inputs' feedback receivers, which the start-up registers into the
// framework's registry: the framework names no input, so the table of which input wakes
// what lives with the inputs.
#pragma once

namespace ferrow {

class InputFeedbackInterfaceRegistry;

// Registers the file server's blocked-event manager for "input_file" and
// "input_container_stdio"; entries are written by key, so a second call changes
// nothing. Start-up only, before any pipeline is built.
void LoadFeedbackInterfaces(InputFeedbackInterfaceRegistry& registry);

} // namespace ferrow
