// libxcb's functions, bound at run time. The library is loaded with dlopen
// on first use, not linked: the library must load and work on a machine that
// has no X libraries at all, and there the window list is simply not to be
// had. The XCB headers give types only.
#ifndef SORVIK_PLATFORM_POSIX_XCB_BINDING_H
#define SORVIK_PLATFORM_POSIX_XCB_BINDING_H

#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace sorvik::platform {

struct Xcb {
    decltype(&xcb_connect) connect;
    decltype(&xcb_get_file_descriptor) fileDescriptor;
    decltype(&xcb_flush) flush;
    decltype(&xcb_poll_for_reply) pollForReply;
    decltype(&xcb_connection_has_error) connectionHasError;
    decltype(&xcb_disconnect) disconnect;
    decltype(&xcb_get_setup) getSetup;
    decltype(&xcb_setup_roots_iterator) setupRootsIterator;
    decltype(&xcb_screen_next) screenNext;
    decltype(&xcb_intern_atom) internAtom;
    decltype(&xcb_get_property) getProperty;
    decltype(&xcb_get_property_value) getPropertyValue;
    decltype(&xcb_get_property_value_length) getPropertyValueLength;
    decltype(&xcb_query_tree) queryTree;
    decltype(&xcb_query_tree_children) queryTreeChildren;
    decltype(&xcb_query_tree_children_length) queryTreeChildrenLength;
    decltype(&xcb_get_window_attributes) getWindowAttributes;
    decltype(&xcb_prefetch_extension_data) prefetchExtensionData;
    decltype(&xcb_get_extension_data) getExtensionData;

    // The X-Resource extension, which names the process behind a window that
    // does not name it itself; all null when libxcb-res is missing.
    xcb_extension_t *resId;
    decltype(&xcb_res_query_client_ids) resQueryClientIds;
    decltype(&xcb_res_query_client_ids_ids_iterator) resIdsIterator;
    decltype(&xcb_res_client_id_value_next) resIdValueNext;
    decltype(&xcb_res_client_id_value_value) resIdValueValue;
    decltype(&xcb_res_client_id_value_value_length) resIdValueValueLength;
};

// libxcb's functions, loaded by whichever thread asks first and kept for the
// life of the process; null when libxcb or one of its functions is missing.
const Xcb *xcb();

}  // namespace sorvik::platform

#endif
