// The programs' one way to set up their own key and certificate: in the
// credentials folder (the working directory), under this host's full name,
// in the files every program of the family shares.
#include "ssl/ssl_utils.h"

int setup_credentials(void) {
    char fqdn[512];
    get_fqdn(fqdn, 511);
    return init_ssl_stuff(fqdn, ZEQ_KEY_FILE, ZEQ_CSR_FILE);
}
