// One executable for all cases; CTest names the case as the first argument.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "checksum.hpp"

namespace {

bool expect(bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "expected %s\n", what);
    return ok;
}

// Every SKU (the first field of each row after the header) of the catalogue is valid.
bool catalogue_skus(const char* path) {
    std::ifstream file(path);
    if (!file) return expect(false, "a readable catalogue");
    std::string line;
    std::getline(file, line);
    bool ok = true;
    while (std::getline(file, line)) {
        const std::string sku = line.substr(0, line.find(','));
        if (!checksum::luhn_valid(sku)) {
            std::fprintf(stderr, "invalid SKU %s\n", sku.c_str());
            ok = false;
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: native-tests CASE [FILE]\n");
        return 2;
    }
    const std::string name = argv[1];
    bool ok = false;
    if (name == "accepts_valid") {
        ok = expect(checksum::luhn_valid("79927398713"), "79927398713 to be valid");
    } else if (name == "rejects_typo") {
        ok = expect(!checksum::luhn_valid("79927398710"), "79927398710 to be invalid") &&
             expect(!checksum::luhn_valid("7992739871x"), "a letter to be invalid");
    } else if (name == "catalogue_skus" && argc == 3) {
        ok = catalogue_skus(argv[2]);
    } else {
        std::fprintf(stderr, "unknown case %s\n", name.c_str());
        return 2;
    }
    return ok ? 0 : 1;
}
