/*
 * Creates a uniquely named folder for each TempDir and deletes it with the object, and joins
 * relative names onto two compile-time base directories.
 */
#include "support/tempdir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace vellumor::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vellumor-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary folder");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal without throwing from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string DataFile(const std::string& relative) { return std::string(VELLUMOR_TEST_DATA_DIR) + "/" + relative; }
std::string BinaryFile(const std::string& name) { return std::string(VELLUMOR_BINARY_DIR) + "/" + name; }

} // namespace vellumor::test
