// Directions and behaviour words (see policy.h).
#include "icvhost/policy.h"

#include "icvhost/host.h"

namespace icvhost {

std::optional<Direction> direction_of(std::string_view module_name) {
    const size_t pct = module_name.find('%');
    if (pct == std::string_view::npos) return std::nullopt;
    if (iequals(module_name.substr(0, pct), kCanonicalSource)) return Direction::kDecode;
    if (iequals(module_name.substr(pct + 1), kCanonicalSource)) return Direction::kEncode;
    return std::nullopt;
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

int behavior_word(Direction direction, const Policy& p) {
    int bits = illegal_bits(p.on_error);
    if (p.on_error == OnError::kOmit) bits |= kNonIdDiscard;
    if (p.on_error == OnError::kHex) bits |= kNonIdHex;
    if (p.restore) bits |= kIllegalRestore | kNonIdRestore;
    if (p.translit && direction == Direction::kEncode) bits |= kNonIdTranslit;
    return bits;
}

}  // namespace icvhost
