/*
 * Loads libxcb at run time with dlopen and fills an Xcb table with its functions, looked up by
 * name. xcb() runs the load once and hands out the table, or null when libxcb or any core function
 * is missing. The X-Resource functions come from a second library and are optional: when any of
 * them is missing, resId is left null while the core table stays usable. No library opened here is
 * ever closed.
 */
#include "platform/posix/xcb_binding.h"

#include <dlfcn.h>

namespace sorvik::platform {
namespace {

// Looks `name` up in `library` and stores it as F, which is null when the symbol is absent; the
// result says whether it was found.
template <typename F>
bool bind(void *library, const char *name, F *function) {
    *function = reinterpret_cast<F>(dlsym(library, name));
    return *function != nullptr;
}

bool loadCore(Xcb *x) {
    void *core = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!core) return false;
    // The && chain stops at the first missing symbol, so the pointers after it stay null; false
    // here makes the whole table unavailable.
    return bind(core, "xcb_connect", &x->connect) && bind(core, "xcb_get_file_descriptor", &x->fileDescriptor) &&
           bind(core, "xcb_flush", &x->flush) && bind(core, "xcb_poll_for_reply", &x->pollForReply) &&
           bind(core, "xcb_connection_has_error", &x->connectionHasError) &&
           bind(core, "xcb_disconnect", &x->disconnect) && bind(core, "xcb_get_setup", &x->getSetup) &&
           bind(core, "xcb_setup_roots_iterator", &x->setupRootsIterator) &&
           bind(core, "xcb_screen_next", &x->screenNext) && bind(core, "xcb_intern_atom", &x->internAtom) &&
           bind(core, "xcb_get_property", &x->getProperty) &&
           bind(core, "xcb_get_property_value", &x->getPropertyValue) &&
           bind(core, "xcb_get_property_value_length", &x->getPropertyValueLength) &&
           bind(core, "xcb_query_tree", &x->queryTree) &&
           bind(core, "xcb_query_tree_children", &x->queryTreeChildren) &&
           bind(core, "xcb_query_tree_children_length", &x->queryTreeChildrenLength) &&
           bind(core, "xcb_get_window_attributes", &x->getWindowAttributes) &&
           bind(core, "xcb_prefetch_extension_data", &x->prefetchExtensionData) &&
           bind(core, "xcb_get_extension_data", &x->getExtensionData);
}

// resId is what callers check: it is reset to null whenever any of the five functions is missing,
// even though pointers bound before the failure stay set.
void loadRes(Xcb *x) {
    void *res = dlopen("libxcb-res.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!res) return;
    x->resId = static_cast<xcb_extension_t *>(dlsym(res, "xcb_res_id"));
    if (!x->resId || !bind(res, "xcb_res_query_client_ids", &x->resQueryClientIds) ||
        !bind(res, "xcb_res_query_client_ids_ids_iterator", &x->resIdsIterator) ||
        !bind(res, "xcb_res_client_id_value_next", &x->resIdValueNext) ||
        !bind(res, "xcb_res_client_id_value_value", &x->resIdValueValue) ||
        !bind(res, "xcb_res_client_id_value_value_length", &x->resIdValueValueLength))
        x->resId = nullptr;
}

struct Loaded {
    // Value-initialized, so every pointer is null until it is bound.
    Xcb api{};
    bool present = false;
};

Loaded load() {
    Loaded loaded;
    loaded.present = loadCore(&loaded.api);
    if (loaded.present) loadRes(&loaded.api);
    return loaded;
}

}  // namespace

// The libraries stay loaded until the process ends.
const Xcb *xcb() {
    // A function-local static is initialized once, and that initialization is thread-safe, so
    // concurrent first callers share one load.
    static const Loaded loaded = load();
    return loaded.present ? &loaded.api : nullptr;
}

}  // namespace sorvik::platform
