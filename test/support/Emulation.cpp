/*
 * Copies kTestEmulator once, without its last element, so an array of one gives an empty command.
 */
#include "test/support/Emulation.h"

#include <iterator>

#include "TestEmulator.h"

namespace ferrow::test {

const std::vector<const char*>& EmulatorCommand() {
    static const std::vector<const char*> sCommand(std::begin(kTestEmulator), std::end(kTestEmulator) - 1);
    return sCommand;
}

} // namespace ferrow::test
