// Build-time tool: turns the startup files and the application icon into a C++ source for the
// asset table. Each file is compressed with Brotli on its own, or kept as it is when that would
// save less than a page, and written next to the source, which pulls the bytes in with the
// assembler's .incbin (no giant arrays to compile). The icon is scaled here to the sizes a window
// shows, so that a start neither reads nor scales the full one.
//
//   quorvin_embed --output DIR --source-dir DIR --script NAME --icon PNG --icon-size N...
//                 FILE...

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kIconSize = 512;

struct Options {
  fs::path output;
  fs::path source_dir;
  std::string script;
  fs::path icon;
  std::vector<int> icon_sizes;  // the window's icons, in the order given
  std::vector<std::string> files;
};

struct Embedded {
  std::string key;  // "/index.html"
  fs::path blob;    // stored bytes, written by this tool
  std::size_t size = 0;
  bool compressed = true;
};

// Brotli must save at least this much for a file to be stored compressed: decoding it at every
// start touches the decoder's 120 KiB dictionary and makes a decoder, which costs more than a
// page of the library's read-only data.
constexpr std::size_t kCompressionWorthIt = 4096;

struct EmbeddedIcon {
  int size = 0;   // width and height
  fs::path blob;  // raw RGBA, written by this tool
};

using Result = std::expected<void, std::string>;

std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--output") {
      options.output = value();
    } else if (arg == "--source-dir") {
      options.source_dir = value();
    } else if (arg == "--script") {
      options.script = value();
    } else if (arg == "--icon") {
      options.icon = value();
    } else if (arg == "--icon-size") {
      const std::string size = value();
      const int pixels = std::atoi(size.c_str());
      if (pixels <= 0 || pixels > kIconSize || std::to_string(pixels) != size) {
        return std::unexpected("not an icon size: " + size);
      }
      options.icon_sizes.push_back(pixels);
    } else if (arg.starts_with("--")) {
      return std::unexpected("unknown option " + std::string(arg));
    } else {
      options.files.emplace_back(arg);
    }
  }
  if (options.output.empty() || options.source_dir.empty() || options.script.empty() ||
      options.icon.empty() || options.icon_sizes.empty() || options.files.empty()) {
    return std::unexpected(
        "usage: quorvin_embed --output DIR --source-dir DIR --script NAME "
        "--icon PNG --icon-size N... FILE...");
  }
  return options;
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  std::ifstream in(path, std::ios::binary);
  std::string bytes(error ? 0 : size, '\0');
  if (error || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    return std::unexpected("cannot read " + path.string());
  }
  return bytes;
}

Result write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) return std::unexpected("cannot write " + path.string());
  return {};
}

std::expected<std::string, std::string> brotli(std::string_view input) {
  std::string output(BrotliEncoderMaxCompressedSize(input.size()), '\0');
  std::size_t size = output.size();
  const bool ok =
      BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                            input.size(), reinterpret_cast<const std::uint8_t*>(input.data()),
                            &size, reinterpret_cast<std::uint8_t*>(output.data()));
  if (!ok) return std::unexpected(std::string("Brotli compression failed"));
  output.resize(size);
  return output;
}

// The CSP hash source of a script: "'sha256-" + standard Base64 of its SHA-256 + "'".
std::string hash_source(std::string_view script) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

// A pixbuf's pixels as raw RGBA, rows top to bottom, without gdk-pixbuf's row padding.
std::string rgba_rows(const GdkPixbuf* pixbuf) {
  const auto width = static_cast<std::size_t>(gdk_pixbuf_get_width(pixbuf));
  const auto height = static_cast<std::size_t>(gdk_pixbuf_get_height(pixbuf));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const auto* pixels = reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(pixbuf));
  std::string rgba;
  rgba.reserve(width * height * 4);
  for (std::size_t row = 0; row < height; ++row) rgba.append(pixels + row * stride, width * 4);
  return rgba;
}

// The icon at each window size, scaled from the 512-pixel image as GTK would scale it.
std::expected<std::vector<EmbeddedIcon>, std::string> embed_icons(const fs::path& png,
                                                                  std::span<const int> sizes,
                                                                  const fs::path& output) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbuf) decoded = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!decoded) return std::unexpected(png.string() + ": " + error->message);
  g_autoptr(GdkPixbuf) full = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  if (gdk_pixbuf_get_width(full) != kIconSize || gdk_pixbuf_get_height(full) != kIconSize ||
      gdk_pixbuf_get_bits_per_sample(full) != 8) {
    return std::unexpected(png.string() + " must be 512x512 with 8 bits a channel");
  }
  std::vector<EmbeddedIcon> icons;
  for (const int size : sizes) {
    g_autoptr(GdkPixbuf) scaled = gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR);
    if (!scaled) return std::unexpected("cannot scale the icon to " + std::to_string(size));
    EmbeddedIcon icon{size, fs::absolute(output / ("icon-" + std::to_string(size) + ".rgba"))};
    if (auto written = write_file(icon.blob, rgba_rows(scaled)); !written) {
      return std::unexpected(written.error());
    }
    icons.push_back(std::move(icon));
  }
  return icons;
}

// A string literal for the assembler, which takes C-like escapes.
std::string asm_string(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string symbol(std::size_t index) {
  return "quorvin_embedded_" + std::to_string(index);
}

void emit_blob(std::ostream& out, std::size_t index, const fs::path& blob) {
  out << "    .globl " << symbol(index) << "\n"
      << "    .hidden " << symbol(index) << "\n"
      << "    .balign 16\n"
      << symbol(index) << ":\n"
      << "    .incbin " << asm_string(blob) << "\n";
}

std::string generate(const std::vector<Embedded>& files, const std::vector<EmbeddedIcon>& icons,
                     const std::string& script_hash) {
  std::vector<fs::path> blobs;
  for (const auto& file : files) blobs.push_back(file.blob);
  for (const auto& icon : icons) blobs.push_back(icon.blob);

  std::ostringstream out;
  out << "// Generated by quorvin_embed. Do not edit.\n"
      << "#include \"config/embedded.hpp\"\n\n"
      << "asm(R\"quorvin(\n    .pushsection .rodata.quorvin_embedded,\"a\"\n";
  for (std::size_t i = 0; i < blobs.size(); ++i) emit_blob(out, i, blobs[i]);
  out << "    .popsection\n)quorvin\");\n\n";
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    out << "extern \"C\" const unsigned char " << symbol(i) << "[];\n";
  }
  out << "\nnamespace quorvin::config::embedded {\nnamespace {\n\n"
      << "constexpr shell::AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {\"" << files[i].key << "\", {" << symbol(i) << ", " << files[i].size << "}, "
        << (files[i].compressed ? "shell::AssetEncoding::Brotli" : "shell::AssetEncoding::Identity")
        << "},\n";
  }
  out << "};\n\nconstexpr shell::Icon kWindowIcons[] = {\n";
  for (std::size_t i = 0; i < icons.size(); ++i) {
    const int size = icons[i].size;
    out << "    {" << size << ", " << size << ", {" << symbol(files.size() + i) << ", "
        << std::size_t(size) * size * 4 << "}},\n";
  }
  out << "};\n\n}  // namespace\n\n"
      << "std::span<const shell::AssetEntry> asset_entries() { return kEntries; }\n\n"
      << "std::string_view script_hash() { return \"" << script_hash << "\"; }\n\n"
      << "std::span<const shell::Icon> window_icons() { return kWindowIcons; }\n\n"
      << "}  // namespace quorvin::config::embedded\n";
  return out.str();
}

std::expected<Embedded, std::string> embed_file(const Options& options, const std::string& name,
                                                std::string* script_hash) {
  if (name.find('/') != std::string::npos) return std::unexpected(name + ": only plain names");
  auto bytes = read_file(options.source_dir / name);
  if (!bytes) return std::unexpected(bytes.error());
  if (name == options.script) *script_hash = hash_source(*bytes);
  auto compressed = brotli(*bytes);
  if (!compressed) return std::unexpected(compressed.error());
  const bool worth_it = compressed->size() + kCompressionWorthIt <= bytes->size();
  const std::string& stored = worth_it ? *compressed : *bytes;
  Embedded file{"/" + name, fs::absolute(options.output / (name + ".stored")), stored.size(),
                worth_it};
  if (auto written = write_file(file.blob, stored); !written) {
    return std::unexpected(written.error());
  }
  return file;
}

Result run(const Options& options) {
  std::error_code error;
  fs::create_directories(options.output, error);
  if (error) return std::unexpected("cannot create " + options.output.string());

  std::vector<Embedded> files;
  std::string script_hash;
  for (const auto& name : options.files) {
    auto file = embed_file(options, name, &script_hash);
    if (!file) return std::unexpected(file.error());
    files.push_back(std::move(*file));
  }
  if (script_hash.empty()) return std::unexpected(options.script + " is not among the files");

  auto icons = embed_icons(options.icon, options.icon_sizes, options.output);
  if (!icons) return std::unexpected(icons.error());

  // Written last and always, so that its time stamp tells the build the blobs changed.
  return write_file(options.output / "embedded_assets.cpp", generate(files, *icons, script_hash));
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::cerr << "quorvin_embed: libsodium failed to initialise\n";
    return 1;
  }
  auto options = parse_options(argc, argv);
  auto result = options ? run(*options) : Result(std::unexpected(options.error()));
  if (!result) {
    std::cerr << "quorvin_embed: " << result.error() << "\n";
    return 1;
  }
  return 0;
}
