/*
 * Turns the discard flag into the seconds Reached and Passed compare against.
 */
#include "runner/SendGiveUp.h"

#include "runner/FlusherRunner.h"

namespace ferrow {

std::chrono::seconds SendGiveUp::Age() {
    return std::chrono::seconds(FLAGS_discard_send_fail_interval);
}

} // namespace ferrow
