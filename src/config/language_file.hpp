#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.hpp"

namespace tavrel::config {

// How the start-up finds a language's version: a command run in the row's image, after it.
struct VersionProbe {
    std::vector<std::string> Command;  // run in the row's image, after it
    std::string Pattern;               // RE2; its first group is the version
    std::string Text;                  // "{version}" replaced by that group, e.g. "GCC {version}"
};

// One row of the language table: everything the service knows of a language. Where a command
// holds "{class}", the Java class name of the submission takes its place.
struct LanguageConfig {
    std::string Image;
    std::string MemoryLimit;  // container runtime size syntax, e.g. "100m"
    std::int64_t TimeoutSec = 0;
    std::string FileExt;  // leading dot included
    // Memory of the compile step; empty for a row without one. The row's Comment says what was
    // measured.
    std::string CompileMemoryLimit;
    std::string Name{};              // as /api/languages shows it
    std::string Version{};           // as /api/languages shows it; empty until probed
    std::string CpuQuota{"10000"};   // --cpu-quota of the run step
    bool SourceNamedByClass{false};  // the source is "{class}" + FileExt, not "code" + FileExt
    std::vector<std::string> CompileCommand{};  // after the image; empty: no compile step
    std::vector<std::string> RunFlags{};        // docker flags between the sandbox's and the image
    std::vector<std::string> RunCommand{};      // after the image
    VersionProbe Probe{};
    std::string EditorMode{};  // playground editor mode name ("" for plain text)
    std::string Sample{};      // the playground's program: reads a line, prints a greeting with it
    std::string Comment{};     // the operator's note: measured compile peak, what was tried
    // The extensions of a request's files that "{sources}" in CompileCommand passes to the
    // compiler (see kSourcesPlaceholder); with TopLevelSources, only those directly in /code.
    std::vector<std::string> SourceExtensions{};
    bool TopLevelSources{false};
    std::string Files{};  // how a request's files take part, as the README's table says it
    // Compiler words put before "{sources}" when a request has files (javac's "-d /code": a
    // class lands where its package says, not beside its source); without files the compile
    // command is the row's alone.
    std::vector<std::string> FilesCompileFlags{};
    // Starts of a source's name (its last component) that the compiler skips although named
    // (Go's "_" and "."): the submit refuses such a file where "{sources}" would pass it.
    std::vector<std::string> IgnoredSourcePrefixes{};
};

// True where "{sources}" passes the request's file `name` to the compiler: its extension is one
// of the row's SourceExtensions (and it is directly in /code with TopLevelSources).
bool IsCompiledSource(const LanguageConfig& language, const std::string& name);

// The index in the row's SourceExtensions of the extension `name` ends with, or their count.
std::size_t SourceExtensionRank(const LanguageConfig& language, const std::string& name);

// The compile command's word for its source files: the request's files whose extension is one of
// the row's SourceExtensions, each as "/code/NAME" in name order (files of one name but the
// extension in the order of SourceExtensions: OCaml's "x.mli" before "x.ml"), then the main
// source file, so that a compiler taking its files in order sees what the program uses first.
// Without such files it is the main source file alone, the command line a row without files had.
inline constexpr std::string_view kSourcesPlaceholder = "{sources}";

// The source file's name in the workspace: "code" and the row's extension, or the class's name
// and it where the row's source is named by its class ("Main.java").
inline std::string SourceFileName(const LanguageConfig& language, const std::string& className) {
    return (language.SourceNamedByClass ? className : "code") + language.FileExt;
}

// Rows keyed by language, in the order of their file.
using LanguageRows = std::vector<std::pair<std::string, LanguageConfig>>;

// The language table of the JSON file at `path`: {"languages": [row, ...]}, each row an object
// of the members the README's "Language table" section lists, in file order. Nothing of it runs
// through a shell, and a row cannot loosen the sandbox: its docker flags are only "-e NAME=VALUE",
// "--env=NAME=VALUE" and "-w DIR". Versions are left empty (the start-up probes them). The
// error names the file, the row (its index from 0, and its key when known) and the member:
// `languages.json: row 3 ("cpp"): member "runCommand" must be a list of words`.
Result<LanguageRows> LoadLanguageFile(const std::string& path);

// The same for the file's text, `name` standing for the file in the error.
Result<LanguageRows> ParseLanguageFile(std::string_view text, std::string_view name);

// True for an image reference the engine takes: an optional registry ("host[:port]/"), lower-case
// path parts of letters and digits joined by ".", "_", "__" or dashes and separated by "/", an
// optional ":tag" and an optional "@sha256:" digest.
bool IsImageReference(std::string_view text);

// True for a size the engine takes for --memory: digits, an optional fraction, an optional
// blank, and an optional unit (b, k, m, g, t, p, any case, optionally with "i" and "b"), of at
// least 6 MiB (the engine's least) and at most 64 GiB.
bool IsMemorySize(std::string_view text);

// The bytes of such a size; none for text IsMemorySize refuses.
std::optional<double> MemorySizeBytes(std::string_view text);

}  // namespace tavrel::config
