// icvhost: a small host for converter modules with the _icv_ entry points.
//
// A converter module is a shared library named "<FROM>%<TO>.so" that exports
// six C functions (_icv_open, _icv_open_attr, _icv_close, _icv_iconv,
// _icv_iconvctl, _icv_iconvstr). This library finds such a module by encoding
// names in a module directory, binds the entry points with the dynamic loader
// (always by absolute path, so no search path or environment variable picks
// the library), and wraps the converter handle in a RAII object.
//
// Errors of the conversion calls are reported exactly as the entry points
// report them (return value plus errno) in a Result; failures to find, load
// or open a module throw icvhost::Error.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "icv/icv.h"
#include "icvhost/policy.h"

namespace icvhost {

// The behaviour word bits of icv/icv.h, under this library's names
// (policy.h makes a word from a front end's options).
enum Behavior : int {
    kSkipNul = BHV_SKIP_NUL,                      // whole-buffer mode: NUL dropped, not the end
    kSubstituteInvalid = BHV_SUBSTITUTE_INVALID,  // illegal -> U+FFFD, or 0x6F in code page 935
    kIllegalDiscard = BHV_ILLEGAL_DISCARD,        // illegal -> nothing
    kIllegalHex = BHV_ILLEGAL_HEX,                // illegal -> "IL--XX" per source byte
    kIllegalRestore = BHV_ILLEGAL_RESTORE,        // "IL--XX" in the input -> byte XX
    kNonIdDiscard = BHV_NON_ID_DISCARD,           // lacking in the target -> nothing
    kNonIdHex = BHV_NON_ID_HEX,                   // lacking -> "NI--XX" per source byte
    kNonIdRestore = BHV_NON_ID_RESTORE,           // "NI--XX" in the input -> byte XX
    kNonIdTranslit = BHV_NON_ID_TRANSLIT,         // lacking -> the transliteration library
};

// Requests of Converter::control: icv/icv.h's CTL_*.
enum Control : int {
    kGetBehavior = CTL_GET_BEHAVIOR,
    kGetDiscard = CTL_GET_DISCARD,
    kGetTranslit = CTL_GET_TRANSLIT,
    kSetBehavior = CTL_SET_BEHAVIOR,
    kSetDiscard = CTL_SET_DISCARD,
    kSetTranslit = CTL_SET_TRANSLIT,
    kIsTrivial = CTL_IS_TRIVIAL,
};

// Flags of Module::iconvstr: the two behaviour bits _icv_iconvstr reads.
enum StrFlags : int {
    kStrSkipNul = BHV_SKIP_NUL,
    kStrSubstituteInvalid = BHV_SUBSTITUTE_INVALID,
};

// The encoding names of the two conversions, and the module of the first
// (code page 935 to UTF-8), which Module::load takes from a directory.
inline constexpr std::string_view kCanonicalSource = "IBM-CP935";
inline constexpr std::string_view kCanonicalTarget = "UTF-8";
inline constexpr std::string_view kCanonicalModule = "IBM-CP935%UTF-8";

// Thrown when a module cannot be found, loaded, bound or opened.
class Error : public std::runtime_error {
  public:
    Error(const std::string& what, int err = 0) : std::runtime_error(what), err_(err) {}
    // errno of the failure when there was one (0 for loader errors).
    int err() const noexcept { return err_; }

  private:
    int err_;
};

// Outcome of one entry-point call. ret is what the entry point returned
// ((size_t)-1 on failure; for control, 0 or (size_t)-1), err the errno it set
// on failure and 0 on success. consumed/written are what the call took from
// the input and put into the output buffer.
struct Result {
    size_t ret = 0;
    int err = 0;
    size_t consumed = 0;
    size_t written = 0;

    bool ok() const noexcept { return err == 0; }
};

// The six entry points of a module, of icv/icv.h's types (a call through a
// pointer of another function type is undefined).
struct EntryPoints {
    using OpenFn = icv_open_fn*;
    using OpenAttrFn = icv_open_attr_fn*;
    using CloseFn = icv_close_fn*;
    using IconvFn = icv_iconv_fn*;
    using IconvctlFn = icv_iconvctl_fn*;
    using IconvstrFn = icv_iconvstr_fn*;

    OpenFn open = nullptr;
    OpenAttrFn open_attr = nullptr;
    CloseFn close = nullptr;
    IconvFn iconv = nullptr;
    IconvctlFn iconvctl = nullptr;
    IconvstrFn iconvstr = nullptr;
};

// A loaded module. Shared by every Converter opened from it, which keeps
// the library loaded for as long as any of them lives.
class Module {
  public:
    // Loads a module. path_or_dir is either the module file itself or a
    // module directory, in which case the canonical module
    // "IBM-CP935%UTF-8.so" in it is loaded. Relative paths are made absolute
    // first. Throws Error.
    static std::shared_ptr<const Module> load(const std::string& path_or_dir);

    // Finds the module converting from `from` to `to` (names as users type
    // them, see canonical_source / canonical_target) in module_dir and loads
    // it. Throws Error naming what is missing and what the directory holds.
    static std::shared_ptr<const Module> find(const std::string& from, const std::string& to,
                                              const std::string& module_dir);

    // Wraps entry points that are already in the process (no loading);
    // every pointer must be set. For tests and embedding.
    static std::shared_ptr<const Module> bind(const EntryPoints& entry, std::string name);

    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Whole-buffer conversion (_icv_iconvstr). flags: StrFlags.
    Result iconvstr(const char* input, size_t* input_left, char* output, size_t* output_left,
                    int flags) const;

    const EntryPoints& entry() const noexcept { return entry_; }
    // The address of a symbol the module exports besides its entry points
    // (code page 935's module: its descriptors and tables), or nullptr when
    // it has none of that name or was bound (no file of its own).
    const void* exported_symbol(const char* name) const noexcept;
    // File the module was loaded from (empty for bind()).
    const std::string& path() const noexcept { return path_; }
    // "<FROM>%<TO>" from the file name, or the name given to bind().
    const std::string& name() const noexcept { return name_; }
    // The conversion's direction, known from the name when the module is
    // loaded or bound (direction_of); nullopt for a module of another pairing.
    std::optional<Direction> direction() const noexcept { return direction_; }
    // The code page of the conversion, known from the name the same way
    // (module_page); 935 for a module whose name names none.
    int page() const noexcept { return page_; }

  private:
    Module() = default;
    void* handle_ = nullptr;
    EntryPoints entry_{};
    std::string path_;
    std::string name_;
    std::optional<Direction> direction_;
    int page_ = 935;
};

// One open converter (a module handle). Move-only; closes on destruction.
class Converter {
  public:
    // Opens a converter with _icv_open, or with _icv_open_attr(*flags) when
    // flags (the initial behaviour word) is given. Throws Error with the
    // module's errno on failure.
    static Converter open(std::shared_ptr<const Module> module,
                          std::optional<int> flags = std::nullopt);

    Converter(Converter&& other) noexcept;
    Converter& operator=(Converter&& other) noexcept;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter();

    // One _icv_iconv call; the references advance as the call left them.
    Result convert(const char*& in, size_t& inleft, char*& out, size_t& outleft);
    // The call exactly as the entry point takes it (any pointer may be null).
    Result convert_raw(const char** inbuf, size_t* inleft, char** outbuf, size_t* outleft);
    // Flush-and-reset: writes pending output into out, then resets the state.
    Result flush(char*& out, size_t& outleft);
    // Flush-and-reset with no output buffer (pending output is dropped).
    Result reset();
    // _icv_iconvctl; arg is read or written according to the request.
    Result control(int request, int* arg);

    // Convenience wrappers of control: current behaviour word / set it.
    std::optional<int> behavior();
    Result set_behavior(int bits);

    conv_state* handle() const noexcept { return cd_; }
    const Module& module() const noexcept { return *module_; }

  private:
    Converter(std::shared_ptr<const Module> module, conv_state* cd)
        : module_(std::move(module)), cd_(cd) {}
    void close() noexcept;

    std::shared_ptr<const Module> module_;
    conv_state* cd_ = nullptr;
};

// Encoding names. Matching is case-insensitive.
// Source names of a known page (page_aliases), canonical "IBM-CPN".
// Target names of UTF-8: UTF-8, UTF8. Others: nullopt.
std::optional<std::string> canonical_source(std::string_view name);
std::optional<std::string> canonical_target(std::string_view name);
// All accepted spellings, canonical first; source_aliases are 935's.
const std::vector<std::string>& source_aliases();
// The code pages whose names are known: 935 first, then the family's pages
// as the build lists them.
const std::vector<int>& pages();
// A page's source names, canonical ("IBM-CPN") first: IBM-CPN, CPN, IBMN,
// IBM-N, CCSIDN, CSIBMN, N, X-IBMN and the other converter's full name.
std::vector<std::string> page_aliases(int page);
// The page one of those names (any case) stands for; nullopt for others.
std::optional<int> page_of(std::string_view name);
const std::vector<std::string>& target_aliases();
// The canonical name of either encoding ("IBM-CP935" or "UTF-8") for any of
// its names; nullopt for others. Module::find looks modules up by it, so
// both directions are found.
std::optional<std::string> canonical_name(std::string_view name);
// Module base name for a conversion: "IBM-CP935%UTF-8" or "UTF-8%IBM-CP935"
// when both names are known aliases, otherwise "<from>%<to>" as given.
std::string module_name(std::string_view from, std::string_view to);

// A conversion found in a module directory.
struct ConversionInfo {
    std::string from;
    std::string to;
    std::string path;  // absolute path of the module file
};
// Regular files (or links to them) named "*%*.so" in dir, sorted by name.
// An unreadable or missing directory gives an empty list.
std::vector<ConversionInfo> list_conversions(const std::string& dir);

// The module directory beside this library (<its directory>/iconv, where
// the modules are installed), if there is one; otherwise the one compiled in
// (the CMake setting ICVHOST_MODULE_DIR).
std::string default_module_dir();

// Case-insensitive ASCII comparison.
bool iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace icvhost
