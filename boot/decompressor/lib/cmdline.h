#pragma once
#include <stdint.h>

// Kernel command-line option lookup (in place, read only) and splitting of a
// writable copy of the line.

namespace boot {

[[nodiscard]] uint64_t cmdline_address();
int cmdline_scan_value(uint64_t line, const char* option, char* buffer, int size);
int cmdline_scan_flag(uint64_t line, const char* option);
int cmdline_option_value(const char* option, char* buffer, int size);
int cmdline_option_flag(const char* option);

char* skip_whitespace(char* s);
uint64_t parse_size(const char* s, char** end);
[[nodiscard]] bool list_has_word(const char* list, const char* word);
char* next_param(char* args, char** param, char** val);

}  // namespace boot
