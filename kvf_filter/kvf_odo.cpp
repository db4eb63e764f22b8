/*
 * Holds the latest odometer readings in one function-local static instance.
 */
#include "kvf_odo.h"

kvf_odo &kvf_odo::instance()
{
    static kvf_odo the_odo;
    return the_odo;
}

void kvf_odo::set_2(std::uint32_t distance, std::uint32_t total)
{
    distance_ = distance;
    total_ = total;
}

