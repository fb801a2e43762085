// pelgo-context-gen: writes the C++ source of an embedded file table.
//
//   pelgo-context-gen web OUT.cc FUNCTION WEB_DIR [KEY=FILE...]
//     every file under WEB_DIR except tests/, node_modules/ and dot files,
//     and each FILE under the name KEY beside them, as a perfect-hash table
//     of brotli streams with the scripts' hashes;
//   pelgo-context-gen plain OUT.cc OUT.h FUNCTION KEY=FILE...
//     the named files as plain bytes, in the order given.
//
// The output is rewritten only when its inputs (or this program) changed, so
// the build may run this on every build at almost no cost.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "context/table.h"
#include "util/codec.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view format_version = "pelgo-context-gen 1";
constexpr std::size_t keys_per_pair = 5;

struct Input {
  std::string key;
  std::string bytes;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ends_with(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

std::vector<Input> collect_web(const fs::path& root) {
  std::vector<Input> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    const bool skipped = name.starts_with(".") || name == "node_modules" ||
                         (it.depth() == 0 && name == "tests");
    if (skipped) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    files.push_back({"/" + fs::relative(it->path(), root).generic_string(), read_file(it->path())});
  }
  std::sort(files.begin(), files.end(), [](const Input& a, const Input& b) { return a.key < b.key; });
  return files;
}

// KEY=FILE from the command line.
std::optional<Input> named_file(const std::string& arg) {
  const auto eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) return std::nullopt;
  return Input{arg.substr(0, eq), read_file(arg.substr(eq + 1))};
}

// A file from outside the folder, in its sorted place; a name the folder
// already holds would make one of the two unreachable.
void add_beside(std::vector<Input>& files, Input extra) {
  const auto at = std::lower_bound(files.begin(), files.end(), extra.key,
                                   [](const Input& f, const std::string& key) { return f.key < key; });
  if (at != files.end() && at->key == extra.key) throw std::runtime_error(extra.key + " is named twice");
  files.insert(at, std::move(extra));
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string fingerprint(const std::vector<std::string>& args, const std::vector<Input>& inputs) {
  std::string all(format_version);
  all += read_file("/proc/self/exe");
  for (const auto& a : args) all += a + '\0';
  for (const auto& in : inputs) all += in.key + '\0' + std::to_string(in.bytes.size()) + '\0' + in.bytes;
  return hex(pelgo::sha256(all));
}

// A C++ string literal of any bytes, in lines of a readable width. Octal
// escapes are always three digits, so a following digit cannot join them.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  std::size_t width = 0;
  for (unsigned char c : bytes) {
    if (width >= 100) {
      out += "\"\n    \"";
      width = 0;
    }
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
      width += 2;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
      width += 1;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
      width += 4;
    }
  }
  return out + "\"";
}

std::string view(std::string_view bytes) {
  return "std::string_view{" + literal(bytes) + ", " + std::to_string(bytes.size()) + "}";
}

std::string compress(const Input& in) {
  const auto* data = reinterpret_cast<const uint8_t*>(in.bytes.data());
  std::size_t size = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(in.bytes.size()), 64);
  std::string out(size, '\0');
  const BrotliEncoderMode mode = ends_with(in.key, ".woff2") ? BROTLI_MODE_FONT
                                 : ends_with(in.key, ".png") ? BROTLI_MODE_GENERIC
                                                             : BROTLI_MODE_TEXT;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, mode, in.bytes.size(), data, &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli could not compress " + in.key);
  out.resize(size);
  return out;
}

struct Layout {
  std::uint64_t key = 0;
  std::vector<pelgo::HashPair> pairs;
  std::vector<std::size_t> order;  // slot -> index into the keys
};

// Finds displacement pairs that put every key in a slot of its own: buckets
// by the pair index, biggest first, each given the first pair that fits.
Layout perfect_layout(const std::vector<std::string>& keys) {
  Layout layout;
  const std::size_t n = keys.size();
  if (n == 0) return layout;
  const std::size_t buckets = (n + keys_per_pair - 1) / keys_per_pair;
  for (std::uint64_t k = 0x5049474f4d41494cULL;; ++k) {
    std::vector<std::vector<std::size_t>> members(buckets);
    for (std::size_t i = 0; i < n; ++i) {
      const auto g = static_cast<std::uint32_t>(pelgo::siphash_128(1, 3, 0, k, keys[i]).first >> 32);
      members[g % buckets].push_back(i);
    }
    std::vector<std::size_t> by_size(buckets);
    std::iota(by_size.begin(), by_size.end(), 0);
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });
    std::vector<pelgo::HashPair> pairs(buckets);
    std::vector<std::size_t> slot_of(n, n);
    std::vector<bool> taken(n, false);
    bool placed_all = true;
    for (std::size_t b : by_size) {
      bool placed = members[b].empty();
      for (std::uint32_t d1 = 0; !placed && d1 < n; ++d1) {
        for (std::uint32_t d2 = 0; !placed && d2 < n; ++d2) {
          std::vector<pelgo::HashPair> trial = pairs;
          trial[b] = {d1, d2};
          std::vector<std::size_t> slots;
          bool clash = false;
          for (std::size_t i : members[b]) {
            const std::size_t s = pelgo::perfect_slot(k, trial, n, keys[i]);
            if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
              clash = true;
              break;
            }
            slots.push_back(s);
          }
          if (clash) continue;
          pairs[b] = {d1, d2};
          for (std::size_t j = 0; j < slots.size(); ++j) {
            taken[slots[j]] = true;
            slot_of[members[b][j]] = slots[j];
          }
          placed = true;
        }
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (!placed_all) continue;
    layout.key = k;
    layout.pairs = pairs;
    layout.order.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) layout.order[slot_of[i]] = i;
    return layout;
  }
}

std::string pairs_source(const std::string& name, const Layout& layout) {
  std::string out = "constexpr pelgo::HashPair " + name + "[] = {";
  for (const auto& p : layout.pairs) out += "{" + std::to_string(p.d1) + "u, " + std::to_string(p.d2) + "u}, ";
  return out + "};\n";
}

std::string map_source(const std::string& pairs, const std::string& entries, const Layout& layout) {
  if (layout.pairs.empty()) return "{}";
  return "{" + std::to_string(layout.key) + "ull, " + pairs + ", " + entries + "}";
}

std::string web_source(const std::string& function, const std::vector<Input>& files) {
  std::vector<std::string> keys, pages;
  for (const auto& f : files) {
    keys.push_back(f.key);
    if (ends_with(f.key, ".html")) pages.push_back(f.key);
  }
  const Layout file_layout = perfect_layout(keys);
  Layout page_layout = perfect_layout(pages);
  std::ostringstream out;
  out << "#include \"context/embedded.h\"\n\nnamespace {\n\n";
  if (!files.empty()) {
    out << pairs_source("file_pairs", file_layout);
    out << "constexpr pelgo::EmbeddedFile file_entries[] = {\n";
    for (std::size_t i : file_layout.order) {
      out << "  {" << view(files[i].key) << ",\n   " << view(compress(files[i])) << ",\n   "
          << files[i].bytes.size() << "u},\n";
    }
    out << "};\n";
  }
  std::vector<std::string> hashes;
  for (const auto& f : files)
    if (ends_with(f.key, ".js")) hashes.push_back("'sha256-" + pelgo::base64_encode(pelgo::sha256(f.bytes)) + "'");
  if (!hashes.empty()) {
    out << "constexpr std::string_view script_hashes[] = {\n";
    for (const auto& h : hashes) out << "  " << view(h) << ",\n";
    out << "};\n";
  }
  if (!pages.empty()) {
    out << pairs_source("page_pairs", page_layout);
    out << "constexpr pelgo::PageHashes page_entries[] = {\n";
    // The page holds no inline script or style, so its own list is empty.
    for (std::size_t i : page_layout.order) out << "  {" << view(pages[i]) << ", {}},\n";
    out << "};\n";
  }
  out << "\n}  // namespace\n\nnamespace pelgo {\nEmbeddedFiles " << function << "();\nEmbeddedFiles "
      << function << "() {\n  return {"
      << map_source("file_pairs", "file_entries", file_layout) << ", "
      << (hashes.empty() ? "{}" : "script_hashes") << ", "
      << map_source("page_pairs", "page_entries", page_layout) << "};\n}\n}  // namespace pelgo\n";
  return out.str();
}

std::string plain_source(const std::string& header, const std::string& function, const std::vector<Input>& files) {
  std::ostringstream out;
  out << "#include \"" << header << "\"\n\nnamespace {\n";
  if (!files.empty()) {
    out << "constexpr std::pair<std::string_view, std::string_view> files[] = {\n";
    for (const auto& f : files) out << "  {" << view(f.key) << ",\n   " << view(f.bytes) << "},\n";
    out << "};\n";
  }
  out << "}  // namespace\n\nnamespace pelgo {\nstd::span<const std::pair<std::string_view, std::string_view>> "
      << function << "() {\n  return " << (files.empty() ? "{}" : "files") << ";\n}\n}  // namespace pelgo\n";
  return out.str();
}

std::string plain_header(const std::string& function) {
  return "#pragma once\n\n#include <span>\n#include <string_view>\n#include <utility>\n\n"
         "namespace pelgo {\n\n// (name, bytes), in the order the build gave them.\n"
         "std::span<const std::pair<std::string_view, std::string_view>> " + function +
         "();\n\n}  // namespace pelgo\n";
}

std::string first_line(const std::string& stamp) {
  return "// Generated by pelgo-context-gen; do not edit. " + stamp + "\n";
}

bool up_to_date(const fs::path& out, const std::string& stamp) {
  std::ifstream in(out);
  std::string line;
  return in && std::getline(in, line) && line + "\n" == first_line(stamp);
}

// Writes through a temporary file, so a stopped build never leaves half a table.
void write(const fs::path& out, const std::string& stamp, const std::string& text) {
  const fs::path tmp = out.string() + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << first_line(stamp) << text;
    if (!o.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, out);
}

int usage() {
  std::cerr << "usage: pelgo-context-gen web OUT.cc FUNCTION WEB_DIR [KEY=FILE...]\n"
               "       pelgo-context-gen plain OUT.cc OUT.h FUNCTION KEY=FILE...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() >= 4 && args[0] == "web") {
      auto files = collect_web(args[3]);
      for (std::size_t i = 4; i < args.size(); ++i) {
        auto extra = named_file(args[i]);
        if (!extra) return usage();
        extra->key = "/" + extra->key;
        add_beside(files, std::move(*extra));
      }
      const std::string stamp = fingerprint(args, files);
      // Compression is the slow part: only when something changed.
      if (!up_to_date(args[1], stamp)) write(args[1], stamp, web_source(args[2], files));
      return 0;
    }
    if (args.size() >= 4 && args[0] == "plain") {
      std::vector<Input> files;
      for (std::size_t i = 4; i < args.size(); ++i) {
        auto file = named_file(args[i]);
        if (!file) return usage();
        files.push_back(std::move(*file));
      }
      const std::string stamp = fingerprint(args, files);
      if (!up_to_date(args[1], stamp) || !up_to_date(args[2], stamp)) {
        write(args[1], stamp, plain_source(fs::path(args[2]).filename().string(), args[3], files));
        write(args[2], stamp, plain_header(args[3]));
      }
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "pelgo-context-gen: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
