// Printf-style message building (%s, %q, %v, %w, %d) and errorf, which keeps a %w error as cause.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace heartbeat {

// Integer types, printed in decimal; bool and the character types are refused, so that a char
// never turns silently into a number.
template <class T>
concept FormatInteger =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
    !std::same_as<T, signed char> && !std::same_as<T, unsigned char> && !std::same_as<T, char8_t> &&
    !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

// One argument of a format: a text, an integer or an error, viewed for the length of one call.
class FormatArg {
 public:
  FormatArg(std::string_view text) : text_(text) {}
  FormatArg(const char* text)
      : text_(text == nullptr ? std::string_view() : std::string_view(text)) {}
  FormatArg(const std::string& text) : text_(text) {}
  FormatArg(const Error& error) : text_(error.text()), error_(&error) {}
  template <FormatInteger T>
  FormatArg(T number)
      : isNumber_(true),
        negative_(number < 0),
        magnitude_(number < 0 ? 0 - static_cast<std::uint64_t>(number)
                              : static_cast<std::uint64_t>(number)) {}

  // Appends the argument's usual text: the text, the error's text, or the number in decimal.
  void appendText(std::string& out) const;
  // Appends that text quoted.
  void appendQuotedText(std::string& out) const;
  // The error of an error argument, or nullptr.
  const Error* error() const { return error_; }

 private:
  std::string_view text_;
  const Error* error_ = nullptr;
  bool isNumber_ = false;
  bool negative_ = false;
  std::uint64_t magnitude_ = 0;
};

// A format fixed when the program is built, and looked at then: where its only conversion is,
// when that is a %s and no other '%' stands in it. Such a format, a log line's usual one, is put
// together from its two literal parts and the argument without a search of its bytes.
class FormatText {
 public:
  consteval FormatText(const char* text) : FormatText(std::string_view(text)) {}
  consteval FormatText(std::string_view text) : text_(text), onlyS_(findOnlyS(text)) {}

  std::string_view text() const { return text_; }
  // The offset of the lone %s, or npos.
  std::size_t onlyS() const { return onlyS_; }

 private:
  static consteval std::size_t findOnlyS(std::string_view text) {
    const std::size_t percent = text.find('%');
    const bool lone = percent != std::string_view::npos && percent + 1 < text.size() &&
                      text[percent + 1] == 's' &&
                      text.find('%', percent + 1) == std::string_view::npos;
    return lone ? percent : std::string_view::npos;
  }

  std::string_view text_;
  std::size_t onlyS_;
};

// Appends `format` with each conversion replaced by the next argument: %s, %v, %d and %w insert
// its usual text, %q its text quoted, %% a percent sign. Other conversions, and conversions
// left without an argument, are copied as they stand; arguments left over are ignored. No
// argument may view `out`, which may move as it grows.
void appendFormatted(std::string& out, FormatText format, std::initializer_list<FormatArg> args);
std::string formatMessage(std::string_view format, std::initializer_list<FormatArg> args);

// An error whose text is the formatted message; the error of the first %w becomes its cause.
Error errorf(std::string_view format, std::initializer_list<FormatArg> args);

}  // namespace heartbeat
