// A small JSON reader for test data (objects, arrays, strings with their escapes
// decoded, numbers kept as their text, true/false/null).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace lsc::test {

// Parses a complete JSON text by recursive descent into a tree of values that own their strings.
// One cursor moves forward through the text: the value reader picks a branch from the next
// character and calls itself for nested elements, and each helper leaves the cursor just past what
// it consumed. Syntax errors throw with the byte position reached. Numbers stay as text until a
// caller asks for a double or an integer.
struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    std::string text;  // number text or string value
    bool boolean = false;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;  // file order kept

    // Linear search in file order, so the first of duplicate keys wins. A value that is not an
    // object has no members and throws too.
    const Json& operator[](const std::string& key) const {
        for (const auto& [k, v] : members) {
            if (k == key) return v;
        }
        throw std::out_of_range("no member " + key);
    }
    const Json& operator[](std::size_t i) const { return items.at(i); }
    bool is_null() const { return kind == Kind::Null; }
    double num() const { return std::strtod(text.c_str(), nullptr); }
    // Reads the text directly rather than through num(), so integers above 2^53 stay exact:
    // 9007199254740993 would round to 9007199254740992 as a double.
    std::int64_t int64() const { return std::strtoll(text.c_str(), nullptr, 10); }
};

class JsonParser {
public:
    // Keeps a reference, so the text must outlive the parser; the parsed Json does not need it.
    explicit JsonParser(const std::string& s) : s_(s) {}

    Json parse() {
        Json v = value();
        skip();
        // Only whitespace may follow the top-level value.
        if (i_ != s_.size()) fail("trailing text");
        return v;
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string("JSON: ") + what + " at " + std::to_string(i_));
    }
    void skip() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
    }
    void expect(char c) {
        skip();
        if (i_ >= s_.size() || s_[i_] != c) fail("unexpected character");
        ++i_;
    }
    unsigned hex4() {
        if (i_ + 4 > s_.size()) fail("short \\u escape");
        const unsigned v = static_cast<unsigned>(std::stoul(s_.substr(i_, 4), nullptr, 16));
        i_ += 4;
        return v;
    }
    std::string string() {
        expect('"');
        std::string out;
        while (i_ < s_.size() && s_[i_] != '"') {
            if (s_[i_] != '\\') {
                out += s_[i_++];
                continue;
            }
            if (++i_ >= s_.size()) fail("unterminated string");
            const char e = s_[i_++];
            const char* from = "bfnrt";
            const char* to = "\b\f\n\r\t";
            // strchr also matches the terminating NUL, hence the test of e. The two strings run in
            // parallel: 'n' is at index 2 in both.
            if (const char* at = std::strchr(from, e); at != nullptr && e != 0) {
                out += to[at - from];
            } else if (e == 'u') {
                unsigned cp = hex4();
                if (cp >= 0xD800 && cp < 0xDC00 && s_.compare(i_, 2, "\\u") == 0) {
                    i_ += 2;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
                }
                base::append_utf8(out, cp);
            } else {
                out += e;  // \" \\ \/
            }
        }
        expect('"');
        return out;
    }
    Json value() {
        skip();
        if (i_ >= s_.size()) fail("unexpected end");
        Json v;
        const char c = s_[i_];
        if (c == '{') {
            v.kind = Json::Kind::Object;
            ++i_;
            skip();
            // At the end of the text s_[i_] reads the string's NUL, which matches nothing here, so
            // the failure comes from string() or expect().
            if (s_[i_] == '}') return ++i_, v;
            for (;;) {
                std::string key = string();
                expect(':');
                v.members.emplace_back(std::move(key), value());
                skip();
                // After a comma another key must follow, so {"a":1,} fails in string().
                if (s_[i_] == ',') { ++i_; continue; }
                expect('}');
                return v;
            }
        }
        if (c == '[') {
            v.kind = Json::Kind::Array;
            ++i_;
            skip();
            if (s_[i_] == ']') return ++i_, v;
            for (;;) {
                v.items.push_back(value());
                skip();
                if (s_[i_] == ',') { ++i_; continue; }
                expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.kind = Json::Kind::String;
            v.text = string();
            return v;
        }
        for (const char* word : {"true", "false", "null"}) {
            if (s_.compare(i_, std::strlen(word), word) == 0) {
                i_ += std::strlen(word);
                v.kind = word[0] == 'n' ? Json::Kind::Null : Json::Kind::Bool;
                v.boolean = word[0] == 't';
                return v;
            }
        }
        const std::size_t start = i_;
        while (i_ < s_.size() && std::string("+-0123456789.eE").find(s_[i_]) != std::string::npos) ++i_;
        // An empty run means no value starts here; this also rejects the ']' in [1,].
        if (i_ == start) fail("unexpected character");
        v.kind = Json::Kind::Number;
        v.text = s_.substr(start, i_ - start);
        return v;
    }

    const std::string& s_;
    std::size_t i_ = 0;
};

}  // namespace lsc::test
