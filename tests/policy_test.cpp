// The host's policy words and directions (icvhost/policy.h): the words the
// command line, the Python codec and the Dask tool drive the modules with,
// and what the modules do under them.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "icvhost/host.h"
#include "icvhost/policy.h"
#include "test_core.h"

namespace {

using icvhost::Direction;
using icvhost::OnError;
using icvhost::Policy;

// Checks the chain from a policy to what a module does in three steps. The first test compares the
// behaviour words computed for a direction and policy with words spelled out from their flags. The
// second opens converters with such words and looks at the bytes and the error that come back. The
// third goes from a module's name to its direction and page, then asks loaded and bound modules
// for theirs.
constexpr Direction kDecode = Direction::kDecode;
constexpr Direction kEncode = Direction::kEncode;

TEST(HostPolicy, WordsOfTheFrontEndsOptions) {
    // One restore switch in a policy sets both bits, so rows with restoration expect the pair
    // together.
    constexpr int kRestore = icvhost::kIllegalRestore | icvhost::kNonIdRestore;
    struct Row {
        const char* what;
        Direction direction;
        Policy policy;
        // Expected word, built from the flags by hand. The translit switch adds kNonIdTranslit
        // only in the encoding row; the decoding row with the same switch stays 0.
        int word;
    } rows[] = {
        {"strict", kDecode, {}, 0},
        {"-c", kDecode, {OnError::kOmit}, icvhost::kIllegalDiscard | icvhost::kNonIdDiscard},
        {"--substitute", kDecode, {OnError::kSubstitute}, icvhost::kSubstituteInvalid},
        {"--hex", kDecode, {OnError::kHex}, icvhost::kIllegalHex | icvhost::kNonIdHex},
        {"--restore", kDecode, {OnError::kStop, true}, kRestore},
        {"--hex --restore",
         kEncode,
         {OnError::kHex, true},
         icvhost::kIllegalHex | icvhost::kNonIdHex | kRestore},
        {"//TRANSLIT decoding: nothing to transliterate",
         kDecode,
         {OnError::kStop, false, true},
         0},
        {"//TRANSLIT//IGNORE",
         kEncode,
         {OnError::kOmit, false, true},
         icvhost::kIllegalDiscard | icvhost::kNonIdDiscard | icvhost::kNonIdTranslit},
        {"--substitute encoding: '?' is the module's own",
         kEncode,
         {OnError::kSubstitute},
         icvhost::kSubstituteInvalid},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(icvhost::behavior_word(r.direction, r.policy), r.word) << r.what;
        // What a stream switches on per illegal character is the part of the
        // word for illegal input alone.
        const int illegal = icvhost::illegal_bits(r.policy.on_error);
        // Subset check: in the strict row the word is 0, so illegal_bits must give 0 as well.
        EXPECT_EQ(r.word & illegal, illegal) << r.what;
        // For -c this admits kIllegalDiscard but rejects kNonIdDiscard, although the full word
        // holds both.
        EXPECT_EQ(illegal & (icvhost::kNonIdDiscard | icvhost::kNonIdHex | kRestore), 0) << r.what;
    }
}

// The words do to illegal input what their policy says, in the module: 0x41
// is no character of code page 935.
TEST(HostPolicy, WordsDoWhatThePolicySaysInTheModules) {
    const auto decoder = icvhost::Module::load(CP935_DECODE_MODULE_PATH);
    const auto encoder = icvhost::Module::load(CP935_ENCODE_MODULE_PATH);
    auto run = [](const std::shared_ptr<const icvhost::Module>& m, Direction d, Policy p,
                  const std::string& in, int* err) {
        // A fresh converter for each call, so no shift state or behaviour carries over from one
        // row to the next.
        icvhost::Converter conv = icvhost::Converter::open(m, icvhost::behavior_word(d, p));
        std::string out(64, '\0');
        const char* ip = in.data();
        size_t il = in.size();
        char* op = out.data();
        size_t ol = out.size();
        *err = conv.convert(ip, il, op, ol).err;
        // Flushing only after success keeps the conversion's own error, and the output written
        // before it is still returned: the kStop row gives "A" together with EILSEQ.
        if (*err == 0) *err = conv.flush(op, ol).err;
        // ol is the room left over. After "AIL--41B" it is 56 of 64, so 8 bytes remain.
        out.resize(out.size() - ol);
        return out;
    };
    // C1 and C2 are the letters A and B in code page 935, so each row shows what happened on both
    // sides of the illegal byte.
    const std::string dirty = "\xC1\x41\xC2";
    struct Row {
        OnError on_error;
        // Expected UTF-8. The substitute row expects U+FFFD as EF BF BD, and its literal is split
        // because a B right after \xBD would be read as another hex digit.
        std::string out;
        int err;
    } rows[] = {
        {OnError::kStop, "A", EILSEQ},
        {OnError::kOmit, "AB", 0},
        {OnError::kSubstitute,
         "A\xEF\xBF\xBD"
         "B",
         0},
        {OnError::kHex, "AIL--41B", 0},
    };
    for (const Row& r : rows) {
        int err = 0;
        EXPECT_EQ(run(decoder, kDecode, {r.on_error}, dirty, &err), r.out)
            << static_cast<int>(r.on_error);
        EXPECT_EQ(err, r.err) << static_cast<int>(r.on_error);
    }
    // Encoding with the hex policy and restoration (the Python codec's hex
    // handler) gives the decoded escape back as its byte.
    int err = 0;
    // The six characters "IL--41" collapse into the single byte 41, so eight characters of input
    // become three bytes.
    EXPECT_EQ(test_core::hex(run(encoder, kEncode, {OnError::kHex, true}, "AIL--41B", &err)),
              "C1 41 C2");
    EXPECT_EQ(err, 0);
}

TEST(HostPolicy, DirectionKnownFromTheModuleName) {
    struct Row {
        const char* name;
        // Direction and page are either both present or both absent in every row: a name that is
        // refused for its page yields no direction either.
        std::optional<Direction> direction;
        std::optional<int> page;
    } rows[] = {
        {"IBM-CP935%UTF-8", kDecode, 935},
        {"ibm-cp935%utf-8", kDecode, 935},
        {"UTF-8%IBM-CP935", kEncode, 935},
        {"IBM-CP935%UTF-8 (descriptor loop)", kDecode, 935},
        {"IBM-CP937%UTF-8", kDecode, 937},
        {"utf-8%ibm-cp1371", kEncode, 1371},
        {"IBM-CP%UTF-8", std::nullopt, std::nullopt},
        {"UTF-8%IBM-CP93x", std::nullopt, std::nullopt},
        {"UTF-8%IBM-CP123456", std::nullopt, std::nullopt},
        {"COPY%COPY", std::nullopt, std::nullopt},
        {"UTF-8%LATIN1", std::nullopt, std::nullopt},
        {"IBM-CP935", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        // Known pages only, by their canonical names, as modules are named.
        {"IBM-CP1388%UTF-8", kDecode, 1388},
        {"UTF-8%ibm-cp937", kEncode, 937},
        {"CP1388%UTF-8", std::nullopt, std::nullopt},
        {"IBM-CP9350%UTF-8", std::nullopt, std::nullopt},
    };
    // The rows show that letter case and a note after a space do not matter, while a missing
    // "IBM-", a non-digit in the number or an unknown page such as 9350 gives nothing.
    for (const Row& r : rows) {
        EXPECT_EQ(icvhost::direction_of(r.name), r.direction) << r.name;
        EXPECT_EQ(icvhost::module_page(r.name), r.page) << r.name;
    }

    EXPECT_EQ(icvhost::Module::load(CP935_DECODE_MODULE_PATH)->direction(), kDecode);
    EXPECT_EQ(icvhost::Module::load(CP935_ENCODE_MODULE_PATH)->direction(), kEncode);
    const auto decoder = icvhost::Module::load(CP935_DECODE_MODULE_PATH);
    // The direction follows the name given to bind, not what the entry points do: the decoder's
    // own entry points report kEncode under this name, and none under "bound".
    EXPECT_EQ(icvhost::Module::bind(decoder->entry(), "UTF-8%IBM-CP935")->direction(), kEncode);
    EXPECT_EQ(icvhost::Module::bind(decoder->entry(), "bound")->direction(), std::nullopt);
}

}  // namespace
