/*
 * Defines the two shared records, both zero at the start.
 */
#include "efistub/later_steps.h"

#include "decompressor/string.h"

namespace efi {

constinit later_steps_record later_steps_seen = {};
constinit later_steps_answers later_steps_answer = {};

}  // namespace efi
