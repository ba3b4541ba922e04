// Compiles the language files into the constant text table, at build time:
//
//   text-table-gen OUT.cc lang/en.json lang/ru.json ...
//
// Each file is one flat JSON object from key to text; the language code is the file's name
// without ".json", and the table keeps the order of the arguments. The first file is English,
// the fallback of every other: a key another file has and English lacks is refused, since no
// screen can look it up. Anything but a non-empty string as a text, a repeated key or a file that
// is not such an object fails the build with the file and the key.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

struct Language {
  std::string code;
  std::map<std::string, std::string> texts;  // byte order of the keys, as the lookup expects
};

struct Failure {
  std::string text;
};

std::string jsonQuoted(const std::string& s) {
  return json(s).dump();
}

Language read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw Failure{path.string() + ": cannot be read"};
  std::stringstream bytes;
  bytes << in.rdbuf();

  // nlohmann keeps the last of repeated keys silently; a parse callback sees every one.
  std::vector<std::set<std::string>> seen;
  std::string repeated;
  const json::parser_callback_t callback = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start)
      seen.emplace_back();
    else if (event == json::parse_event_t::object_end)
      seen.pop_back();
    else if (event == json::parse_event_t::key && !seen.empty() &&
             !seen.back().insert(parsed.get<std::string>()).second && repeated.empty())
      repeated = parsed.get<std::string>();
    return true;
  };
  json doc;
  try {
    doc = json::parse(bytes.str(), callback);
  } catch (const json::exception& e) {
    throw Failure{path.string() + ": not JSON: " + e.what()};
  }
  if (!doc.is_object())
    throw Failure{path.string() + ": not an object of key to text"};
  if (!repeated.empty())
    throw Failure{path.string() + ": key " + jsonQuoted(repeated) + ": given twice"};

  Language language{path.stem().string(), {}};
  if (language.code.empty() ||
      !std::ranges::all_of(language.code, [](char c) { return c >= 'a' && c <= 'z'; }))
    throw Failure{path.string() + ": the file name must be a language code, like en.json"};
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string() || value.get_ref<const std::string&>().empty())
      throw Failure{path.string() + ": key " + jsonQuoted(key) +
                    ": the text must be a non-empty string, not " + value.dump()};
    language.texts.emplace(key, value.get<std::string>());
  }
  return language;
}

// A C++ string literal of `s`: printable ASCII as it is, every other byte as a three-digit octal
// escape (which, unlike \x, cannot run into the next character).
std::string literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {  // '?' would start a trigraph in old modes
      out += static_cast<char>(c);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    }
  }
  return out + "\"";
}

std::string generate(const std::vector<Language>& languages) {
  std::string out =
      "// Generated from app/screens/texts/lang/*.json by text-table-gen; edit those files.\n"
      "#include \"app/screens/texts/texts.h\"\n\n"
      "namespace zivo::screens {\n\nnamespace {\n\n";
  for (const Language& l : languages) {
    if (l.texts.empty())
      continue;
    out += "constexpr AppText k_" + l.code + "[] = {\n";
    for (const auto& [key, text] : l.texts)
      out += "    {" + literal(key) + ", " + literal(text) + "},\n";
    out += "};\n\n";
  }
  out += "constexpr AppTextLanguage kTable[] = {\n";
  for (const Language& l : languages)
    out += "    {" + literal(l.code) + ", " + (l.texts.empty() ? "{}" : "k_" + l.code) + "},\n";
  out +=
      "};\n\n}  // namespace\n\n"
      "std::span<const AppTextLanguage> appTextTable() {\n  return kTable;\n}\n\n"
      "}  // namespace zivo::screens\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: text-table-gen OUT.cc lang/en.json [lang/<code>.json...]\n");
    return 2;
  }
  try {
    std::vector<Language> languages;
    for (int i = 2; i < argc; ++i) {
      Language l = read(argv[i]);
      if (i > 2) {
        for (const auto& [key, text] : l.texts)
          if (!languages.front().texts.contains(key))
            throw Failure{std::string(argv[i]) + ": key " + jsonQuoted(key) + ": not in " +
                          argv[2]};
      }
      languages.push_back(std::move(l));
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << generate(languages);
    if (!out.flush())
      throw Failure{std::string(argv[1]) + ": cannot be written"};
  } catch (const Failure& f) {
    std::fprintf(stderr, "text-table-gen: %s\n", f.text.c_str());
    return 1;
  } catch (const std::filesystem::filesystem_error& e) {
    std::fprintf(stderr, "text-table-gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
