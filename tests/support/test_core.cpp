/*
 * Reads the two fixture files once each, on first use; later calls return the same string by
 * reference.
 */
#include "test_core.h"

namespace test_core {

const std::string& fixture_cp935() {
    static const std::string data = read_file(std::string(CP935_TEST_DATA_DIR) + "/zh_text.cp935");
    return data;
}

const std::string& fixture_utf8() {
    static const std::string data = read_file(std::string(CP935_TEST_DATA_DIR) + "/zh_text.utf8");
    return data;
}

}  // namespace test_core
