#pragma once

#include <cstdarg>
#include <string>

#define VELMOD_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// printf-style formatting into strings; never throws, a failure becomes the text.
void vformat_into(std::string& out, const char* fmt, va_list args) VELMOD_PRINTF(2, 0);
void format_into(std::string& out, const char* fmt, ...) VELMOD_PRINTF(2, 3);
std::string string_vprintf(const char* fmt, va_list args) VELMOD_PRINTF(1, 0);
std::string string_printf(const char* fmt, ...) VELMOD_PRINTF(1, 2);

std::string u64_to_string(unsigned long long value);
std::string u32_to_string(unsigned int value);

// Converts between code pages (0 is the locale's own charset, 65001 UTF-8); a failure copies the input.
void recode_string(std::string& out, const std::string& in, unsigned from_code_page, unsigned to_code_page);

// The host name with white space replaced by "_", or "unknown".
std::string get_computer_name();
unsigned long get_process_id();
unsigned long get_thread_id();

// Empties the string and gives its storage back.
void clear_string(std::string& text);

// 0..15 for a hexadecimal digit of either case, -1 otherwise.
int hex_digit_value(char c);
