#include "kvf_fixture.h"

kvf_time kvf_test::now{};

namespace {
// Before any test can touch a UBX rule name: never the host's table.
struct use_shipped_table {
    use_shipped_table() { kvf_ubx_use_table(KVF_SHIPPED_TABLE); }
} const shipped_table;
} // namespace
