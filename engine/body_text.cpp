#include "body_text.h"

#include <cstdint>
#include <cstring>

#include "text_encoding.h"
#include "text_scan.h"

namespace veltrox::engine {
namespace {

bool IsAscii(std::string_view s) { return AsciiPrefixLength(s) == s.size(); }

bool IsUtf8(std::string_view charset) { return charset == "utf-8" || charset == "utf8"; }

bool IsGbFamily(std::string_view charset) {
  return charset == "gb18030" || charset == "gbk" || charset == "gb2312" || charset == "cp936" ||
         charset == "x-gbk";
}

bool IsWide(std::string_view charset) { return charset.starts_with("utf-16") || charset.starts_with("utf-32"); }

// The plain left-to-right replacement of byte strings; right for UTF-8, whose
// characters never begin inside another, and for single-byte charsets.
std::string ReplaceBytes(std::string_view text, std::string_view find, std::string_view replacement) {
  if (find.empty()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t hit = text.find(find, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(replacement);
    at = hit + find.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

BodyText::BodyText(const std::string& bytes, std::string_view charset) {
  // The same steps as BodyToText.
  if ((IsAscii(bytes) && !IsWide(charset)) || IsGbFamily(charset)) {
    same_ = &bytes;
    return;
  }
  if (IsSingleByteCharset(charset)) {
    made_.reset(new char[4 * bytes.size() + 1]);
    made_[SingleByteToGb18030(bytes, charset, made_.get())] = '\0';
    return;
  }
  if (!IsUtf8(charset) && ConvertBySystem(bytes, std::string(charset), "GB18030", converted_)) return;
  made_.reset(new char[Utf8ToGb18030Room(bytes.size()) + 1]);
  made_[Utf8ToGb18030(bytes, made_.get())] = '\0';
}

const char* BodyText::c_str() const {
  if (same_ != nullptr) return same_->c_str();
  if (made_) return made_.get();
  return converted_.c_str();
}

std::string CharsetOf(std::string_view contentType) {
  std::string lower(contentType);
  for (char& c : lower) c = ToLowerAscii(c);
  std::size_t at = lower.find("charset=");
  if (at == std::string::npos) return "utf-8";
  std::string value = lower.substr(at + 8);
  std::size_t end = value.find_first_of("; \t");
  if (end != std::string::npos) value.resize(end);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value.empty() ? "utf-8" : value;
}

std::string BodyToText(std::string_view bytes, std::string_view charset) {
  if (IsAscii(bytes) && !IsWide(charset)) return std::string(bytes);
  if (IsGbFamily(charset)) return std::string(bytes);
  if (IsSingleByteCharset(charset)) {
    std::string out(4 * bytes.size(), '\0');
    out.resize(SingleByteToGb18030(bytes, charset, out.data()));
    return out;
  }
  if (!IsUtf8(charset)) {
    std::string out;
    if (ConvertBySystem(bytes, std::string(charset), "GB18030", out)) return out;
  }
  return Utf8ToGb18030(bytes);
}

std::string TextToBody(std::string_view text, std::string_view charset) {
  if (IsAscii(text) && !IsWide(charset)) return std::string(text);
  if (IsGbFamily(charset)) return std::string(text);
  if (!IsUtf8(charset)) {
    std::string out;
    if (ConvertBySystem(text, "GB18030", std::string(charset), out)) return out;
  }
  return Gb18030ToUtf8(text);
}

std::string ReplaceInBody(std::string_view body, std::string_view charset, std::string_view find,
                          std::string_view replacement) {
  if (find.empty()) return std::string(body);
  if (IsGbFamily(charset)) return ReplaceText(body, find, replacement);
  if (IsWide(charset)) {
    return TextToBody(ReplaceText(BodyToText(body, charset), find, replacement), charset);
  }
  return ReplaceBytes(body, TextToBody(find, charset), TextToBody(replacement, charset));
}

}  // namespace veltrox::engine
