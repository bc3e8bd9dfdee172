// Directions and behaviour words (see policy.h).
#include "icvhost/policy.h"

#include "icvhost/host.h"

namespace icvhost {

namespace {

// N of a known page's canonical name ("IBM-CPN", any case), as module files
// are named; nullopt for any other name.
std::optional<int> code_page(std::string_view name) {
    // Aliases are refused although canonical_source knows them: "ibm-cp935" passes, but "CP935"
    // differs from its canonical "IBM-CP935" and gives nullopt.
    const auto c = canonical_source(name);
    if (!c || !iequals(*c, name)) return std::nullopt;
    return page_of(name);
}

}  // namespace

// The left side is tested first, so a name with known pages on both sides counts as decoding.
std::optional<Direction> direction_of(std::string_view module_name) {
    const size_t pct = module_name.find('%');
    if (pct == std::string_view::npos) return std::nullopt;
    if (code_page(module_name.substr(0, pct))) return Direction::kDecode;
    if (code_page(module_name.substr(pct + 1))) return Direction::kEncode;
    return std::nullopt;
}

// Looks at the sides in the same order as direction_of, so the page belongs to the side that
// decided the direction.
std::optional<int> module_page(std::string_view module_name) {
    const size_t pct = module_name.find('%');
    if (pct == std::string_view::npos) return std::nullopt;
    if (auto n = code_page(module_name.substr(0, pct))) return n;
    return code_page(module_name.substr(pct + 1));
}

int illegal_bits(OnError on_error) {
    switch (on_error) {
        case OnError::kOmit: return kIllegalDiscard;
        case OnError::kSubstitute: return kSubstituteInvalid;
        case OnError::kHex: return kIllegalHex;
        case OnError::kStop: break;
    }
    return 0;
}

// kSubstitute and kStop add no bits for non-identical characters, unlike kOmit and kHex.
// Transliteration is dropped when decoding, whatever the policy says.
int behavior_word(Direction direction, const Policy& p) {
    int bits = illegal_bits(p.on_error);
    if (p.on_error == OnError::kOmit) bits |= kNonIdDiscard;
    if (p.on_error == OnError::kHex) bits |= kNonIdHex;
    if (p.restore) bits |= kIllegalRestore | kNonIdRestore;
    if (p.translit && direction == Direction::kEncode) bits |= kNonIdTranslit;
    return bits;
}

}  // namespace icvhost
