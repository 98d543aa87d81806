// The table of every service: its name and the unit's entry (units.h).
#include "units.h"

namespace fakefw {

namespace {

// Names, entries and the enum all expand from FAKEFW_SERVICES, so a service's enum value is its
// index in both tables.
const char* const service_names[] = {
#define FAKEFW_SERVICE_NAME(name) #name,
    FAKEFW_SERVICES(FAKEFW_SERVICE_NAME)
#undef FAKEFW_SERVICE_NAME
};

const service_entry* const service_table[] = {
#define FAKEFW_SERVICE_ROW(name) &entries::name,
    FAKEFW_SERVICES(FAKEFW_SERVICE_ROW)
#undef FAKEFW_SERVICE_ROW
};

static_assert(sizeof(service_names) / sizeof(service_names[0]) == static_cast<size_t>(service::count));
static_assert(sizeof(service_table) / sizeof(service_table[0]) == static_cast<size_t>(service::count));

}  // namespace

// `s` must be a real service: service::count, which is also no_member, lies one past the end of
// both tables.
const char* service_name(service s) { return service_names[static_cast<int>(s)]; }

const service_entry& service_info(service s) { return *service_table[static_cast<int>(s)]; }

}  // namespace fakefw
