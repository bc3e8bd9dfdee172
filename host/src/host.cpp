// Loading modules, binding their entry points, and the converter wrapper.
#include "icvhost/host.h"

#include "icvhost_pages.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#ifndef ICVHOST_DEFAULT_MODULE_DIR
#error "ICVHOST_DEFAULT_MODULE_DIR must be defined by the build"
#endif
#ifndef ICVHOST_MODULE_DIR_FROM_LIB
#error "ICVHOST_MODULE_DIR_FROM_LIB must be defined by the build"
#endif

namespace icvhost {

namespace {

// Finds converter modules on disk, loads them and wraps their C entry points in Module and
// Converter. Names are first brought to a canonical form, which find compares with the
// "from%to.so" file names that list_conversions reads from a directory; load then opens the match
// and binds its entry points. A Converter shares ownership of its Module, so the module's code
// stays loaded until the converter is closed. Calls into a module go through wrappers that clear
// errno first and turn the outcome into a Result, or into an Error when opening fails.
constexpr size_t kFailed = static_cast<size_t>(-1);

// Normalizes by text alone, so "/a/../b" becomes "/b" without a look at symbolic links. If the
// absolute path can't be formed, the input comes back unchanged.
std::string absolute_path(const std::string& p) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec) return p;
    return abs.lexically_normal().string();
}

bool is_directory(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& dir, const std::string& file) {
    if (!dir.empty() && dir.back() == '/') return dir + file;
    return dir + "/" + file;
}

// "A -> B, C -> D" or "none".
std::string describe(const std::vector<ConversionInfo>& found) {
    if (found.empty()) return "none";
    std::string s;
    for (const auto& c : found) {
        if (!s.empty()) s += ", ";
        s += c.from + " -> " + c.to;
    }
    return s;
}

template <typename Fn>
Fn symbol(void* handle, const char* name, const std::string& path) {
    // Clears any earlier loader error, so that the text read after a failed dlsym belongs to this
    // lookup.
    dlerror();
    void* p = dlsym(handle, name);
    if (p == nullptr) {
        const char* why = dlerror();
        throw Error("module " + path + " lacks entry point " + name +
                    (why != nullptr ? std::string(" (") + why + ")" : std::string()));
    }
    return reinterpret_cast<Fn>(p);
}

}  // namespace

// Folds only ASCII a to z and so does not depend on the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

const std::vector<int>& pages() {
    static const std::vector<int> list = [] {
        std::vector<int> v;
        for (const auto& row : generated::kPageRows) v.push_back(row.page);
        return v;
    }();
    return list;
}

// Works for any number: a page without a row just gets the eight built names and no full name. For
// 935 these include "CP935" and plain "935".
std::vector<std::string> page_aliases(int page) {
    // Also the names other converters use: CSIBMN (the IANA form), N, x-IBMN
    // and the full name of the other converter's table for the page.
    const std::string n = std::to_string(page);
    std::vector<std::string> names{"IBM-CP" + n, "CP" + n,    "IBM" + n,   "IBM-" + n,
                                   "CCSID" + n,  "CSIBM" + n, n,           "X-IBM" + n};
    for (const auto& row : generated::kPageRows)
        if (row.page == page) names.emplace_back(row.full_name);
    return names;
}

// Tries the pages in the order of the generated rows, so the first page wins if two share an
// alias.
std::optional<int> page_of(std::string_view name) {
    for (const int page : pages())
        for (const auto& a : page_aliases(page))
            if (iequals(a, name)) return page;
    return std::nullopt;
}

const std::vector<std::string>& source_aliases() {
    static const std::vector<std::string> names = page_aliases(935);
    return names;
}

const std::vector<std::string>& target_aliases() {
    static const std::vector<std::string> names{"UTF-8", "UTF8"};
    return names;
}

std::optional<std::string> canonical_source(std::string_view name) {
    if (auto page = page_of(name)) return "IBM-CP" + std::to_string(*page);
    return std::nullopt;
}

std::optional<std::string> canonical_target(std::string_view name) {
    for (const auto& a : target_aliases())
        if (iequals(a, name)) return std::string(kCanonicalTarget);
    return std::nullopt;
}

std::optional<std::string> canonical_name(std::string_view name) {
    if (auto c = canonical_source(name)) return c;
    return canonical_target(name);
}

// Both names must be known for the canonical form to be used. If one is unknown, both stay as
// given, so "cp935" is then not turned into "IBM-CP935".
std::string module_name(std::string_view from, std::string_view to) {
    auto f = canonical_name(from);
    auto t = canonical_name(to);
    if (f && t) return *f + "%" + *t;
    return std::string(from) + "%" + std::string(to);
}

std::string default_module_dir() {
    // The modules are installed beside this library, in <libdir>/iconv; the
    // build tree has the same layout. The loader tells where the library is.
    Dl_info info;
    // Passes the address of this very function, so the loader names the library or program that
    // contains it.
    if (::dladdr(reinterpret_cast<void*>(&default_module_dir), &info) != 0 &&
        info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
        std::string lib = absolute_path(info.dli_fname);
        const size_t slash = lib.rfind('/');
        if (slash != std::string::npos) {
            std::string dir = lib.substr(0, slash + 1) + ICVHOST_MODULE_DIR_FROM_LIB;
            if (is_directory(dir)) return dir;
        }
    }
    return ICVHOST_DEFAULT_MODULE_DIR;
}

// A directory that can't be opened gives an empty list, not an error. The name is split at the
// first '%', so "A%B%C.so" converts from "A" to "B%C"; files with nothing on either side of it are
// passed over.
std::vector<ConversionInfo> list_conversions(const std::string& dir) {
    std::vector<ConversionInfo> found;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return found;
    const std::string abs_dir = absolute_path(dir);
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() <= 3 || name.compare(name.size() - 3, 3, ".so") != 0) continue;
        std::string base = name.substr(0, name.size() - 3);
        size_t pct = base.find('%');
        if (pct == std::string::npos || pct == 0 || pct + 1 == base.size()) continue;
        std::string path = join(abs_dir, name);
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back({base.substr(0, pct), base.substr(pct + 1), path});
    }
    ::closedir(d);
    // readdir promises no order; sorting by path makes the listing, and the match that find takes
    // first, the same on each run.
    std::sort(found.begin(), found.end(),
              [](const ConversionInfo& a, const ConversionInfo& b) { return a.path < b.path; });
    return found;
}

std::shared_ptr<const Module> Module::load(const std::string& path_or_dir) {
    if (path_or_dir.empty()) throw Error("empty module path", EINVAL);
    std::string path = absolute_path(path_or_dir);
    // A directory stands for the canonical module inside it.
    if (is_directory(path)) path = join(path, std::string(kCanonicalModule) + ".so");

    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, because building the message may change errno.
        int err = errno;
        throw Error("cannot load module " + path + ": " + std::strerror(err), err);
    }
    // The path is absolute, so the loader opens exactly this file and
    // consults no search path.
    dlerror();
    // RTLD_NOW makes unresolved functions fail here and not in the middle of a conversion.
    // RTLD_LOCAL keeps the _icv_ names, which each module exports alike, from being used to
    // resolve symbols of modules loaded later.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        throw Error("cannot load module " + path + ": " + (why != nullptr ? why : "unknown error"));
    }
    std::shared_ptr<Module> m(new Module());
    m->handle_ = handle;  // closed by ~Module even if binding throws below
    m->path_ = path;
    std::string file = std::filesystem::path(path).filename().string();
    m->name_ = file.size() > 3 && file.compare(file.size() - 3, 3, ".so") == 0
                   ? file.substr(0, file.size() - 3)
                   : file;
    m->direction_ = direction_of(m->name_);
    // A name without a known page falls back to 935, while direction_ stays empty.
    m->page_ = module_page(m->name_).value_or(935);
    m->entry_.open = symbol<EntryPoints::OpenFn>(handle, "_icv_open", path);
    m->entry_.open_attr = symbol<EntryPoints::OpenAttrFn>(handle, "_icv_open_attr", path);
    m->entry_.close = symbol<EntryPoints::CloseFn>(handle, "_icv_close", path);
    m->entry_.iconv = symbol<EntryPoints::IconvFn>(handle, "_icv_iconv", path);
    m->entry_.iconvctl = symbol<EntryPoints::IconvctlFn>(handle, "_icv_iconvctl", path);
    m->entry_.iconvstr = symbol<EntryPoints::IconvstrFn>(handle, "_icv_iconvstr", path);
    return m;
}

std::shared_ptr<const Module> Module::find(const std::string& from, const std::string& to,
                                           const std::string& module_dir) {
    const std::vector<ConversionInfo> found = list_conversions(module_dir);
    const auto src = canonical_name(from);
    const auto dst = canonical_name(to);
    // A name that is no known alias is kept as typed and can still match a module file of that
    // name.
    const std::string want_from = src ? *src : from;
    const std::string want_to = dst ? *dst : to;
    for (const auto& c : found)
        if (iequals(c.from, want_from) && iequals(c.to, want_to)) return load(c.path);

    const std::string there = "conversions in " + module_dir + ": " + describe(found);
    // Tells whether a module in the directory has the name on the given side, so that an unknown
    // name and a missing pair get different errors.
    auto known = [&](bool source, const std::string& name) {
        for (const auto& c : found)
            if (iequals(source ? c.from : c.to, name)) return true;
        return false;
    };
    if (!src && !known(true, from))
        throw Error("unknown source encoding '" + from + "'; " + there, EINVAL);
    if (!dst && !known(false, to))
        throw Error("unknown target encoding '" + to + "'; " + there, EINVAL);
    // Reached when both names are known by themselves but no module joins them.
    throw Error("no module " + want_from + "%" + want_to + ".so for conversion from " + from +
                    " to " + to + " in " + module_dir + "; " + there,
                ENOENT);
}

// Wraps entry points that are already in memory. No library handle is set, so exported_symbol
// finds nothing and the destructor closes nothing.
std::shared_ptr<const Module> Module::bind(const EntryPoints& entry, std::string name) {
    if (!entry.open || !entry.open_attr || !entry.close || !entry.iconv || !entry.iconvctl ||
        !entry.iconvstr)
        throw Error("incomplete entry points for " + name, EINVAL);
    std::shared_ptr<Module> m(new Module());
    m->entry_ = entry;
    m->name_ = std::move(name);
    m->direction_ = direction_of(m->name_);
    m->page_ = module_page(m->name_).value_or(935);
    return m;
}

const void* Module::exported_symbol(const char* name) const noexcept {
    if (handle_ == nullptr) return nullptr;
    return ::dlsym(handle_, name);
}

Module::~Module() {
    if (handle_ != nullptr) ::dlclose(handle_);
}

Result Module::iconvstr(const char* input, size_t* input_left, char* output, size_t* output_left,
                        int flags) const {
    const size_t in0 = input_left ? *input_left : 0;
    const size_t out0 = output_left ? *output_left : 0;
    errno = 0;
    Result r;
    r.ret = entry_.iconvstr(input, input_left, output, output_left, flags);
    // A module that fails without setting errno is reported as EIO, so a failed Result never
    // carries the error 0.
    r.err = r.ret == kFailed ? (errno != 0 ? errno : EIO) : 0;
    r.consumed = input_left ? in0 - *input_left : 0;
    r.written = output_left ? out0 - *output_left : 0;
    return r;
}

Converter Converter::open(std::shared_ptr<const Module> module, std::optional<int> flags) {
    if (!module) throw Error("no module", EINVAL);
    errno = 0;
    // Flags that are present, even 0, go through open_attr; only an absent value uses the plain
    // open.
    conv_state* cd = flags ? module->entry().open_attr(*flags, nullptr) : module->entry().open();
    if (cd == ICV_OPEN_FAILED || cd == nullptr) {
        int err = errno != 0 ? errno : EIO;
        throw Error("cannot open converter " + module->name() + ": " + std::strerror(err), err);
    }
    return Converter(std::move(module), cd);
}

// The source is left with a null cd_, so only one of the two objects closes the state.
Converter::Converter(Converter&& other) noexcept
    : module_(std::move(other.module_)), cd_(std::exchange(other.cd_, nullptr)) {}

Converter& Converter::operator=(Converter&& other) noexcept {
    if (this != &other) {
        // Must come before module_ is replaced: close calls through the old module, and the
        // assignment may drop its last reference and unload it.
        close();
        module_ = std::move(other.module_);
        cd_ = std::exchange(other.cd_, nullptr);
    }
    return *this;
}

Converter::~Converter() { close(); }

void Converter::close() noexcept {
    if (cd_ != nullptr && module_) module_->entry().close(cd_);
    // Makes a second close, such as the destructor's after an explicit one, do nothing.
    cd_ = nullptr;
}

Result Converter::convert_raw(const char** inbuf, size_t* inleft, char** outbuf, size_t* outleft) {
    const size_t in0 = inleft ? *inleft : 0;
    const size_t out0 = outleft ? *outleft : 0;
    // Noted before the call because the module moves these pointers. Without an input buffer, as
    // in flush and reset, consumed stays 0 whatever the counter does.
    const bool has_in = inbuf != nullptr && *inbuf != nullptr;
    const bool has_out = outbuf != nullptr && *outbuf != nullptr;
    errno = 0;
    Result r;
    r.ret = module_->entry().iconv(cd_, inbuf, inleft, outbuf, outleft);
    r.err = r.ret == kFailed ? (errno != 0 ? errno : EIO) : 0;
    r.consumed = has_in && inleft ? in0 - *inleft : 0;
    r.written = has_out && outleft ? out0 - *outleft : 0;
    return r;
}

Result Converter::convert(const char*& in, size_t& inleft, char*& out, size_t& outleft) {
    return convert_raw(&in, &inleft, &out, &outleft);
}

Result Converter::flush(char*& out, size_t& outleft) {
    return convert_raw(nullptr, nullptr, &out, &outleft);
}

Result Converter::reset() { return convert_raw(nullptr, nullptr, nullptr, nullptr); }

Result Converter::control(int request, int* arg) {
    errno = 0;
    Result r;
    // Any non-zero return counts as failure, unlike iconv, where only the value -1 does.
    int rc = module_->entry().iconvctl(cd_, request, arg);
    r.ret = rc == 0 ? 0 : kFailed;
    r.err = rc == 0 ? 0 : (errno != 0 ? errno : EIO);
    return r;
}

std::optional<int> Converter::behavior() {
    int bits = 0;
    if (!control(kGetBehavior, &bits).ok()) return std::nullopt;
    return bits;
}

Result Converter::set_behavior(int bits) { return control(kSetBehavior, &bits); }

}  // namespace icvhost
