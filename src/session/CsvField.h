#pragma once
// A CSV field as RFC 4180 writes it, shared by brisa-flash --history --csv and
// the window's history export so the two files read alike.
#include <string>

namespace ZelvoBrisa {

// Quoted when it holds a comma, quote or line break, quotes doubled.
inline std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

}  // namespace ZelvoBrisa
