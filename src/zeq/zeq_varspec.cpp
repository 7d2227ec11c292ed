// The variable specification the programs take on their command lines,
// mib[-table]:var[,instance], taken apart into its pieces.
#include <string.h>

#include "zeq/zeq.h"

namespace {

// Copies src into dst (size bytes) only when it fits whole.
bool copyPiece(char* dst, size_t size, const char* src) {
    size_t len = strlen(src);
    if (len >= size) return false;
    memcpy(dst, src, len + 1);
    return true;
}

}  // namespace

int splitVarSpec(char* arg, char* mib, char* table, char* var, char* instance) {
    mib[0] = table[0] = var[0] = instance[0] = '\0';
    // Separators from the right, in this order, so an instance may hold ':'
    // and '-', and a variable name may hold '-'.
    char* cut = strrchr(arg, ',');
    if (cut != nullptr) {
        *cut = '\0';
        if (!copyPiece(instance, VZ_INSTANCE_LEN, cut + 1)) return -1;
    }
    cut = strrchr(arg, ':');
    if (cut != nullptr) {
        *cut = '\0';
        if (!copyPiece(var, VZ_NAME_LEN, cut + 1)) return -1;
    }
    cut = strrchr(arg, '-');
    if (cut != nullptr) {
        *cut = '\0';
        if (!copyPiece(table, VZ_NAME_LEN, cut + 1)) return -1;
    }
    return copyPiece(mib, VZ_NAME_LEN, arg) ? 1 : -1;
}
