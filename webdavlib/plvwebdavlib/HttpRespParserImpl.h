#pragma once
// Shared helpers of the reply readers (internal to the library).
#include <string>

#include <json/json.h>

#include "HttpRespParser.h"

namespace legacyreply {

// Parses with comments collected, as the readers always did.
bool ParseJson(const char* body, Json::Value& root);
// Copies UTF-8 into a fixed wide array, cut to (count - 1) units, zero-ended.
void CopyUtf8(char16_t* dst, size_t count, const std::string& utf8);
void SetMessage(stRESULT_HEADER* header, const std::string& utf8);
// Two records to the log: the reader's name, then the body.
void LogPair(int level, const char* name, const char* body);
void LogText(int level, const std::u16string& text);
// To the log collector through the report sink.
void Report(int severity, int field, const std::u16string& text);
std::u16string BodyText(const char* body);

}  // namespace legacyreply
