// A JSON object built field by field: the probe prints exactly one, whatever
// the outcome.
#pragma once

#include <string>
#include <vector>

namespace Probe {

std::string JsonString(const std::string& text);
std::string JsonArray(const std::vector<std::string>& items);

class CJsonObject {
 public:
  CJsonObject& Str(const char* key, const std::string& value) { return Raw(key, JsonString(value)); }
  CJsonObject& Num(const char* key, long long value) { return Raw(key, std::to_string(value)); }
  CJsonObject& Bool(const char* key, bool value) { return Raw(key, value ? "true" : "false"); }
  CJsonObject& Null(const char* key) { return Raw(key, "null"); }
  CJsonObject& Raw(const char* key, const std::string& json);
  std::string Text() const { return "{" + m_body + "}"; }

 private:
  std::string m_body;
};

}  // namespace Probe
