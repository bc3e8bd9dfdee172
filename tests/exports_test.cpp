// The built module's exported surface, read from its ELF dynamic symbol
// table: exactly the entry points, engine operations, descriptors and tables
// a host may bind, and no library to load but the C library.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "IBM-CP935.h"
#include "UTF-8.h"
#include "encoding_common.h"

namespace {

// Built with sanitizers (CP935_SANITIZE): their runtimes come with libraries
// of their own, and clang's address sanitizer counts the red zone it puts
// after each global into the global's symbol size.
#ifndef CP935_TEST_SANITIZED
#define CP935_TEST_SANITIZED 0
#endif
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
// Relaxes the size check on exported data from equal to at least, because the red zone enlarges
// the symbol.
#define CP935_TEST_GLOBAL_RED_ZONES 1
#endif
#endif
#ifndef CP935_TEST_GLOBAL_RED_ZONES
// Defined in either case, so the test can use the macro in a plain if and both branches are
// compiled.
#define CP935_TEST_GLOBAL_RED_ZONES 0
#endif

struct Symbol {
    unsigned type;  // STT_*
    uint64_t size;
};

// What the tests need from one module file. Symbols are keyed by name, so looking up an expected
// export is a single find.
struct DynamicInfo {
    std::map<std::string, Symbol> defined;  // defined global and weak symbols
    std::vector<std::string> needed;        // DT_NEEDED entries
};

// Copies a structure out of the file image. memcpy is used because an offset taken from the file
// need not be aligned for T.
template <class T>
T at(const std::string& file, uint64_t offset) {
    // The offset is compared first, so the subtraction cannot wrap around. Adding sizeof(T) to a
    // huge offset instead could overflow and pass the check.
    if (offset > file.size() || file.size() - offset < sizeof(T))
        throw std::runtime_error("ELF structure outside the file");
    T v;
    std::memcpy(&v, file.data() + offset, sizeof(T));
    return v;
}

// Looks up a name by its offset into the string table, which is how ELF symbols and DT_NEEDED
// entries refer to their text.
std::string string_at(const std::string& file, const Elf64_Shdr& strtab, uint64_t index) {
    if (index >= strtab.sh_size || strtab.sh_offset + strtab.sh_size > file.size())
        throw std::runtime_error("string outside its table");
    const char* s = file.data() + strtab.sh_offset + index;
    // The search for the terminator is limited to the rest of the table, so a last string without
    // one ends where the table ends.
    return std::string(s, strnlen(s, strtab.sh_size - index));
}

// Parses the file as bytes and does not load it, so no module code runs. It collects the section
// headers, then walks the dynamic symbol table and the dynamic section. A malformed file throws,
// which gtest reports as a failure of the calling test.
DynamicInfo read_dynamic(const std::string& path) {
    const std::string file = test_core::read_file(path);
    const auto eh = at<Elf64_Ehdr>(file, 0);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) throw std::runtime_error("not an ELF file");
    if (eh.e_ident[EI_CLASS] != ELFCLASS64) throw std::runtime_error("not a 64-bit ELF file");
    if (eh.e_type != ET_DYN) throw std::runtime_error("not a shared object");
    // The loop below steps by sizeof(Elf64_Shdr), which is right just when the file uses the same
    // entry size.
    if (eh.e_shentsize != sizeof(Elf64_Shdr)) throw std::runtime_error("odd section header size");

    // All headers are read before any is used, because sh_link may point to a section that comes
    // later in the list.
    std::vector<Elf64_Shdr> sections;
    for (unsigned i = 0; i < eh.e_shnum; ++i)
        sections.push_back(at<Elf64_Shdr>(file, eh.e_shoff + uint64_t{i} * sizeof(Elf64_Shdr)));

    DynamicInfo info;
    bool have_dynsym = false;
    for (const Elf64_Shdr& sh : sections) {
        if (sh.sh_type == SHT_DYNSYM) {
            have_dynsym = true;
            // For a symbol table, sh_link is the index of its string table; at() throws if that
            // index is out of range.
            const Elf64_Shdr& strtab = sections.at(sh.sh_link);
            for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size;
                 off += sizeof(Elf64_Sym)) {
                const auto sym = at<Elf64_Sym>(file, sh.sh_offset + off);
                const unsigned bind = ELF64_ST_BIND(sym.st_info);
                // Undefined entries are what the module imports, not what it offers.
                if (sym.st_shndx == SHN_UNDEF) continue;
                // Local symbols cannot be bound from outside. GNU unique symbols can, so they
                // count as exports.
                if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
                info.defined[string_at(file, strtab, sym.st_name)] = {
                    static_cast<unsigned>(ELF64_ST_TYPE(sym.st_info)), sym.st_size};
            }
        } else if (sh.sh_type == SHT_DYNAMIC) {
            const Elf64_Shdr& strtab = sections.at(sh.sh_link);
            for (uint64_t off = 0; off + sizeof(Elf64_Dyn) <= sh.sh_size;
                 off += sizeof(Elf64_Dyn)) {
                const auto dyn = at<Elf64_Dyn>(file, sh.sh_offset + off);
                // DT_NULL ends the list, and the section may hold unused entries after it.
                if (dyn.d_tag == DT_NULL) break;
                if (dyn.d_tag == DT_NEEDED)
                    info.needed.push_back(string_at(file, strtab, dyn.d_un.d_val));
            }
        }
    }
    // Otherwise a file without this table would look like a module that exports nothing.
    if (!have_dynsym) throw std::runtime_error("no dynamic symbol table");
    return info;
}

// Checks both directions: each exported name has to be expected, and each expected name has to be
// there with the right kind and, for data, the right size.
TEST(Exports, ExactlyTheModuleInterface) {
    const DynamicInfo info = read_dynamic(CP935_DECODE_MODULE_PATH);
    const std::set<std::string> functions = {
        "_icv_open",           "_icv_open_attr",       "_icv_iconv",
        "_icv_iconvctl",       "_icv_iconvstr",        "_icv_close",
        "_generic_iconv_open", "_generic_iconv_close", "_generic_iconv",
    };
    // The sizes come from the headers, so a table or descriptor whose size no longer matches what
    // a host compiles against is caught.
    const std::map<std::string, uint64_t> data = {
        {"cp935_desc", sizeof(encoding_desc)},
        {"utf8_desc", sizeof(encoding_desc)},
        {"cp935_ucs2_tab", CP935_UCS2_ROWS * sizeof(code_pair)},
        {"ucs2_cp935_tab", 1 * sizeof(code_pair)},
    };

    for (const auto& [name, sym] : info.defined) {
        const bool known = functions.count(name) || data.count(name);
        EXPECT_TRUE(known) << "exported symbol not in the module interface: " << name;
    }
    for (const std::string& name : functions) {
        const auto it = info.defined.find(name);
        if (it == info.defined.end()) {
            // Reported without ending the test, so one run lists all missing names; the continue
            // keeps the end iterator from being used.
            ADD_FAILURE() << "missing export " << name;
            continue;
        }
        EXPECT_EQ(it->second.type, unsigned{STT_FUNC}) << name << " is not a function";
    }
    for (const auto& [name, size] : data) {
        const auto it = info.defined.find(name);
        if (it == info.defined.end()) {
            ADD_FAILURE() << "missing export " << name;
            continue;
        }
        EXPECT_EQ(it->second.type, unsigned{STT_OBJECT}) << name << " is not data";
        if (CP935_TEST_GLOBAL_RED_ZONES) EXPECT_GE(it->second.size, size) << name;
        else EXPECT_EQ(it->second.size, size) << name;
    }
    // Nine functions and four data objects, 13 names in all.
    EXPECT_EQ(info.defined.size(), functions.size() + data.size());
}

// Only the C library in DT_NEEDED.
void expect_only_libc(const std::string& path) {
    const DynamicInfo info = read_dynamic(path);
    // Fatal, because an empty list would let the loops below pass without checking anything.
    ASSERT_FALSE(info.needed.empty()) << "no DT_NEEDED at all";
    // A sanitizer build links its runtimes, and the C++ runtime with them,
    // into every library (or, with clang, leaves them to the executable but
    // needs the C++ runtime for its checks): the rule holds for
    // uninstrumented builds.
    if (CP935_TEST_SANITIZED) GTEST_SKIP() << "sanitizer build";
    // rfind with position 0 matches just at the start of the name. GTEST_SKIP returns from this
    // helper, not from its caller, which is enough because the calling test does nothing after it.
    for (const std::string& lib : info.needed)
        for (const char* runtime :
             {"libasan", "libubsan", "libtsan", "liblsan", "libhwasan", "libmsan"})
            if (lib.rfind(runtime, 0) == 0)
                GTEST_SKIP() << "sanitizer build: the module needs " << lib;
    bool libc = false;
    for (const std::string& lib : info.needed) {
        // The prefix check below would refuse these two as well; naming the C++ runtime libraries
        // makes the likeliest mistake easy to recognise.
        EXPECT_EQ(lib.find("libstdc++"), std::string::npos) << lib;
        EXPECT_EQ(lib.find("libgcc_s"), std::string::npos) << lib;
        EXPECT_EQ(lib.rfind("libc.so.", 0), 0u)
            << "needs a library other than the C library: " << lib;
        if (lib.rfind("libc.so.", 0) == 0) libc = true;
    }
    EXPECT_TRUE(libc);
}

// The modules of the other pages (both directions of each).
const int kFamilyPages[] = {1388, 937, 933, 930, 939, 1364, 1371};

std::string module_path(const std::string& name) {
    return std::string(CP935_BUILD_MODULE_DIR) + "/" + name + ".so";
}
// Two paths for each of the seven pages, 14 in all.
std::vector<std::string> family_modules() {
    std::vector<std::string> paths;
    for (int page : kFamilyPages) {
        const std::string cp = "IBM-CP" + std::to_string(page);
        paths.push_back(module_path(cp + "%UTF-8"));
        paths.push_back(module_path("UTF-8%" + cp));
    }
    return paths;
}
// If there is no slash, rfind gives npos, and adding 1 wraps to 0, so the whole string is
// returned.
std::string file_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Builds the test name suffix, which gtest limits to letters, digits and underscores.
// IBM-CP1388%UTF-8.so loses its last three characters and becomes IBM_CP1388_UTF_8; the opposite
// direction gives UTF_8_IBM_CP1388, so the names stay distinct.
struct ModuleName {
    std::string operator()(const testing::TestParamInfo<std::string>& info) const {
        std::string name;
        for (char c : file_name(info.param).substr(0, file_name(info.param).size() - 3))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    }
};

class EveryModule : public testing::TestWithParam<std::string> {};

TEST_P(EveryModule, NeedsOnlyTheCLibrary) { expect_only_libc(GetParam()); }

// The two code page 935 modules and the 14 family modules, 16 in all.
std::vector<std::string> every_module() {
    std::vector<std::string> paths = {CP935_DECODE_MODULE_PATH, CP935_ENCODE_MODULE_PATH};
    for (const std::string& p : family_modules()) paths.push_back(p);
    return paths;
}
INSTANTIATE_TEST_SUITE_P(Exports, EveryModule, testing::ValuesIn(every_module()), ModuleName());

// The UTF-8 to code page 935 module, and both modules of every other page,
// export the six entry points and nothing else: no engine operations,
// descriptors or tables.
class EntryPointsOnly : public testing::TestWithParam<std::string> {};

// Comparing whole sets finds missing and surplus names in one step, and a mismatch prints both
// sets.
TEST_P(EntryPointsOnly, ExportsOnlyTheEntryPoints) {
    const DynamicInfo info = read_dynamic(GetParam());
    std::set<std::string> names;
    for (const auto& [name, sym] : info.defined) {
        names.insert(name);
        EXPECT_EQ(sym.type, unsigned{STT_FUNC}) << name << " is not a function";
    }
    EXPECT_EQ(names, (std::set<std::string>{"_icv_open", "_icv_open_attr", "_icv_iconv",
                                            "_icv_iconvctl", "_icv_iconvstr", "_icv_close"}));
}

// Leaves out the decode module, which also exports engine operations, descriptors and tables and
// is checked by ExactlyTheModuleInterface.
std::vector<std::string> entry_point_modules() {
    std::vector<std::string> paths = {CP935_ENCODE_MODULE_PATH};
    for (const std::string& p : family_modules()) paths.push_back(p);
    return paths;
}
INSTANTIATE_TEST_SUITE_P(Exports, EntryPointsOnly, testing::ValuesIn(entry_point_modules()),
                         ModuleName());

// A host may pair the exported descriptors itself and drive the exported
// engine operations: that converts the fixture exactly as the entry points do.
TEST(Exports, ExportedEngineAndDescriptorsConvertTheFixture) {
    // RTLD_NOW resolves all references at load time, so an unresolved function fails here and not
    // in mid-conversion. RTLD_LOCAL keeps the module's symbols out of the lookup for libraries
    // loaded later.
    void* lib = dlopen(CP935_DECODE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using OpenFn = int (*)(conv_state*);
    using CloseFn = void (*)(conv_state*);
    using IconvFn = size_t (*)(conv_state*, const char**, size_t*, char**, size_t*);
    // dlsym returns a bare address, so nothing checks these function types; they have to be kept
    // in step with the engine's declarations by hand.
    const auto open = reinterpret_cast<OpenFn>(dlsym(lib, "_generic_iconv_open"));
    const auto close = reinterpret_cast<CloseFn>(dlsym(lib, "_generic_iconv_close"));
    const auto iconv = reinterpret_cast<IconvFn>(dlsym(lib, "_generic_iconv"));
    const auto* from = static_cast<const encoding_desc*>(dlsym(lib, "cp935_desc"));
    const auto* to = static_cast<const encoding_desc*>(dlsym(lib, "utf8_desc"));
    ASSERT_TRUE(open && close && iconv && from && to);

    // The state belongs to the caller and starts zeroed. Both descriptors have to be in place
    // before open, which sets up the private block of each side.
    conv_state st{};
    st.from_enc = from;
    st.to_enc = to;
    ASSERT_EQ(open(&st), 1);
    EXPECT_NE(st.from_enc_udata, nullptr);
    EXPECT_NE(st.to_enc_udata, nullptr);

    const std::string& in = test_core::fixture_cp935();
    const std::string& want = test_core::fixture_utf8();
    // The 16 spare bytes let surplus output appear as a difference from the fixture instead of
    // stopping the call for lack of room.
    std::string out(want.size() + 16, '\0');
    const char* ip = in.data();
    size_t inleft = in.size();
    char* op = out.data();
    size_t outleft = out.size();
    EXPECT_EQ(iconv(&st, &ip, &inleft, &op, &outleft), 0u);
    EXPECT_EQ(inleft, 0u);
    // The engine advances op past what it wrote, so the distance from the start is the real output
    // length.
    out.resize(static_cast<size_t>(op - out.data()));
    EXPECT_TRUE(out == want) << e2e::describe_difference(out, want);

    // Has to come before dlclose, because the close function lies in the library. It also clears
    // both block pointers, so the state holds no stale ones.
    close(&st);
    EXPECT_EQ(st.from_enc_udata, nullptr);
    EXPECT_EQ(st.to_enc_udata, nullptr);
    dlclose(lib);
}

}  // namespace
