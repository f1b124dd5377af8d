/*
 * Builds the protobuf records of an Android app bundle and writes them through nanopb to files
 * opened by open_pb_file_stream. The manifest path takes a parsed XML tree: encode_xml_nodes
 * counts its nodes, plans each element's attributes into two arrays, and measures every XmlNode
 * once, children first. It then encodes, letting the measured sizes stand in for nested messages.
 * fill_bundle_config and fill_resource_table only set flags and callbacks whose strings, app name
 * and source pool are held by pointer, so these must outlive the pb_encode call that follows.
 * build_source_pool_chunk makes the UTF-16 string pool whose indexes the resource values' sources
 * name.
 */
#include "publish/android/bundle_protobuf.h"

#include "engine/build_revision.h"
#include "engine/game_metadata.h"
#include "publish/android/attribute_types.h"
#include "publish/archive/byte_io.h"
#include "publish/files/output_file.h"
#include "publish/publish_log.h"

#include <SDL.h>
#include <physfs.h>

#include <stdarg.h>
#include <stdint.h>

// Written as the tool of the resource table's fingerprint, next to build_revision().
#define TOOL_NAME "Brindlecot Publishing Tool (brindlecot-publish)"
// Written as the bundletool version of BundleConfig.pb.
#define BUNDLETOOL_VERSION "1.8.2"
// The package id of the resource table; it is the high byte of every resource id here, so type 4
// entry 0 is 0x7F040000.
#define PACKAGE_ID 0x7F
// Set as the sdk_version of each launcher icon's configuration.
#define FILE_REFERENCE_SDK_VERSION 4
/* The framework's Theme.Holo.Light.DarkActionBar, parent of AppTheme. */
#define APP_THEME_PARENT 0x01030119u
// Source line numbers recorded for app_name and AppTheme, against the pool string
// "res/resources.xml" at SOURCE_POOL_VALUES_INDEX.
#define APP_NAME_LINE 2
#define APP_THEME_LINE 12

/* A launcher icon of the resource table: its density in dots per inch and
 * its file inside the module (written by write_android_icons). */
typedef struct LauncherIconDensity {
    // Written as the density of the icon's ConfigValue config.
    uint32_t density;
    // Both the FileReference path and, by its array index, the source pool string at that index.
    const char *path;
} LauncherIconDensity;

// Must match the array below and the pool indexes 0..4 that encode_icon_config_values gives as
// path_idx.
#define LAUNCHER_ICON_DENSITY_COUNT 5

/* Path index of the value resources in the source string pool; 0..4 are
 * the icon files in launcher_icon_densities order. */
#define SOURCE_POOL_VALUES_INDEX 5

// The order fixes each icon's source pool index: entry i is written at pool index i, and
// source_pool_string returns path i for it.
static const LauncherIconDensity launcher_icon_densities[LAUNCHER_ICON_DENSITY_COUNT] = {
    {160, "res/mipmap-mdpi-v4/ic_launcher.png"},
    {240, "res/mipmap-hdpi-v4/ic_launcher.png"},
    {320, "res/mipmap-xhdpi-v4/ic_launcher.png"},
    {480, "res/mipmap-xxhdpi-v4/ic_launcher.png"},
    {640, "res/mipmap-xxxhdpi-v4/ic_launcher.png"},
};

// Each color becomes one entry of the color type, its entry id being its index here, so
// colorAccent is 0x7F030002; encode_color_value writes its source line and ARGB value.
const ThemeColorResource theme_color_resources[THEME_COLOR_RESOURCE_COUNT] = {
    {"colorPrimary", 6, 0xFF3F51B5u},
    {"colorPrimaryDark", 7, 0xFF303F9Fu},
    {"colorAccent", 8, 0xFFFF4081u},
};

/* --- the file stream --------------------------------------------------------------- */

static const OutputTexts pb_file_texts = {
    {"Opening ", " for write failed"},
    {"Write to ", " failed"},
    {"Closing ", " failed"},
};

/* A file stream's state: nanopb only says "io error" of a failed write, so
 * the callback names the file and the cause itself. */
typedef struct PbFileState {
    // The open output; write_pb_file_bytes writes every encoded byte through it.
    OutFile *file;
    // Borrowed, not owned: the caller frees it, and only after close_pb_file_stream, since write
    // failures name it.
    const char *path; /* open_pb_file_stream's result, freed after the close */
} PbFileState;

// Formats the path, opens it and sets the stream up to write there. The returned path is the
// caller's to free after close_pb_file_stream; the stream state is freed by that close. On any
// failure the stream is left zeroed and NULL comes back after a logged line.
char *open_pb_file_stream(pb_ostream_t *stream, const char *fmt, ...)
{
    va_list args, again;
    va_start(args, fmt);
    /* Measuring consumes the list, so the formatting pass gets a copy. */
    va_copy(again, args);
    char *path = NULL;
    // A NULL buffer of size 0 only measures, giving the length without the terminator.
    int length = SDL_vsnprintf(NULL, 0, fmt, args);
    if (length >= 0) {
        path = (char *)SDL_malloc((size_t)length + 1);
        // A second pass that writes a different length is treated as a failure, so the path is
        // never truncated.
        if (path && SDL_vsnprintf(path, (size_t)length + 1, fmt, again) != length) {
            SDL_free(path);
            path = NULL;
        }
    }
    va_end(again);
    va_end(args);

    // Zeroed before the checks, so a failed open leaves no callback or state behind.
    SDL_zerop(stream);
    if (!path) {
        report_out_of_memory();
        return NULL;
    }
    PbFileState *state = (PbFileState *)SDL_malloc(sizeof *state);
    if (!state) {
        report_out_of_memory();
        SDL_free(path);
        return NULL;
    }
    state->path = path;
    state->file = output_open(path, &pb_file_texts);
    if (!state->file) {
        SDL_free(state);
        SDL_free(path);
        return NULL;
    }
    stream->callback = write_pb_file_bytes;
    stream->state = state;
    // No size limit, so nanopb never stops the encoding for length; only a failed write does.
    stream->max_size = SIZE_MAX;
    return path;
}

// The nanopb write callback; returning false makes nanopb abort the encode with its own io error.
bool write_pb_file_bytes(pb_ostream_t *stream, const pb_byte_t *buf, size_t count)
{
    const PbFileState *state = (const PbFileState *)stream->state;
    return output_write(state->file, state->path, buf, count, &pb_file_texts) != 0;
}

// Frees the state whether or not the close succeeded and clears the pointer, so the stream can't
// write again; the path is not freed here.
int close_pb_file_stream(pb_ostream_t *stream, const char *path)
{
    PbFileState *state = (PbFileState *)stream->state;
    int ok = output_close(state->file, path, &pb_file_texts);
    SDL_free(state);
    stream->state = NULL;
    return ok;
}

/* nanopb's encode callback shape. */
/* arg: an element node; its own namespace declarations. */
static bool encode_xml_namespaces(pb_ostream_t *stream, const pb_field_iter_t *field,
                                  void *const *arg);
// The shape of the callbacks that encode_entry and the resource type table pass along.
typedef bool (*PbEncodeCallback)(pb_ostream_t *stream, const pb_field_iter_t *field,
                                 void *const *arg);

/* --- plain fields -------------------------------------------------------------------- */

static bool encode_string_field(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg)
{
    // The text is read when the field is encoded, so the pointer set by set_string must still be
    // valid then.
    const char *text = (const char *)*arg;
    return pb_encode_tag_for_field(stream, field) &&
           pb_encode_string(stream, (const pb_byte_t *)text, SDL_strlen(text));
}

static bool encode_bytes_field(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg)
{
    // Writes the bytes as given, length first; no terminator is assumed.
    const PbBytes *bytes = (const PbBytes *)*arg;
    return pb_encode_tag_for_field(stream, field) &&
           pb_encode_string(stream, bytes->data, bytes->size);
}

// Stores the pointer only; the string is measured and copied out at encode time.
static void set_string(pb_callback_t *callback, const char *text)
{
    callback->funcs.encode = encode_string_field;
    callback->arg = (void *)text;
}

static void set_source_position(bool *has, aapt_pb_SourcePosition *position,
                                const XmlTreeNode *node)
{
    *has = true;
    // Line and column come straight from the parsed node.
    position->line_number = node->line;
    position->column_number = node->column;
}

/* --- the manifest -------------------------------------------------------------------- */

/* One attribute of an element, resolved and typed once before encoding. */
typedef struct PbXmlAttribute {
    const XmlTreeNode *node;
    const char *namespace_uri; /* NULL: none */
    const char *local_name;    /* points into node->name */
    // Set by type_attribute_value from the namespace, local name and raw text; fill_compiled_item
    // turns it into the compiled item.
    AttributeTyping typing;
    // Looked up from namespace and local name; written as resource_id as is, 0 included.
    uint32_t resource_id;      /* 0: none */
} PbXmlAttribute;

/* One element or text node, with what its XmlNode message needs. */
typedef struct PbXmlItem {
    const XmlTreeNode *node;
    // Set only for elements with children; text items keep NULL.
    struct PbXmlItem *first_child; /* document order */
    struct PbXmlItem *next_sibling;
    // A slice of the plan's shared attribute array.
    PbXmlAttribute *attributes;    /* document order, declarations left out */
    uint32_t attribute_count;
    const char *namespace_uri;     /* element: NULL when none */
    const char *local_name;        /* element: points into node->text */
    // Filled by plan_items after the children are measured, and used by encode_xml_item_value as
    // the length prefix.
    size_t size;                   /* bytes of its XmlNode message */
} PbXmlItem;

/* All items of one encoding, in one allocation each. */
typedef struct PbXmlPlan {
    // One array for all items, preorder: an item is taken before its children are planned.
    PbXmlItem *items;
    // item_count and attribute_count come from plan_count; the *_used counters advance as
    // plan_items takes slots, and must not pass them.
    uint32_t item_count;
    uint32_t items_used;
    PbXmlAttribute *attributes;
    uint32_t attribute_count;
    uint32_t attributes_used;
} PbXmlPlan;

static int is_namespace_attribute(const XmlTreeNode *attribute)
{
    // The prefix is matched in any case, so an XMLNS: attribute also counts as a declaration and
    // is left out of the attributes.
    XmlPrefix prefix = xml_tree_prefix(attribute, NULL);
    return prefix.len == 5 && SDL_strncasecmp(prefix.name, "xmlns", 5) == 0;
}

// Logs, then sets the stream's error text and returns false through PB_RETURN_ERROR.
static bool unexpected_node(pb_ostream_t *stream)
{
    publish_log_error("Unexpected XML node type");
    PB_RETURN_ERROR(stream, "unexpected XML node type");
}

/* Counts the items and attributes below and including node and its
 * following siblings. */
static bool plan_count(pb_ostream_t *stream, const XmlTreeNode *node, PbXmlPlan *plan)
{
    // Runs before any allocation, so a comment or other node type fails the encode with nothing
    // allocated.
    for (; node; node = node->next_sibling) {
        if (node->type != XML_NODE_ELEMENT && node->type != XML_NODE_TEXT)
            return unexpected_node(stream);
        plan->item_count++;
        for (const XmlTreeNode *a = node->first_attribute; a; a = a->next_sibling)
            if (!is_namespace_attribute(a))
                plan->attribute_count++;
        // Recurses into the children of each sibling; an empty child list returns true.
        if (!plan_count(stream, node->first_child, plan))
            return false;
    }
    return true;
}

/* The value stays the text as written: the bundle's converter reads a
 * string's escapes itself. */
static void plan_attribute(PbXmlAttribute *attribute, const XmlTreeNode *node)
{
    attribute->node = node;
    // Only the local name is kept here; the prefix is resolved into namespace_uri below.
    xml_tree_prefix(node, &attribute->local_name);
    attribute->namespace_uri = xml_tree_namespace_uri(node);
    type_attribute_value(attribute->namespace_uri, attribute->local_name, node->text,
                         &attribute->typing);
    attribute->resource_id =
        android_attribute_resource_id(attribute->namespace_uri, attribute->local_name);
}

/* The element's attributes in document order: its list runs newest first,
 * so the array is filled from its end. */
static void plan_attributes(PbXmlItem *item, PbXmlPlan *plan)
{
    // Counted with the same test as plan_count, so the slices add up to attribute_count.
    uint32_t count = 0;
    for (const XmlTreeNode *a = item->node->first_attribute; a; a = a->next_sibling)
        if (!is_namespace_attribute(a))
            count++;
    item->attributes = plan->attributes + plan->attributes_used;
    item->attribute_count = count;
    plan->attributes_used += count;
    // Example: attributes written a, b, c are listed c, b, a; count starts at 3, so c goes to slot
    // 2, b to 1, a to 0.
    for (const XmlTreeNode *a = item->node->first_attribute; a; a = a->next_sibling)
        if (!is_namespace_attribute(a))
            plan_attribute(&item->attributes[--count], a);
}

// Needed before plan_items, which measures each item by filling its record.
static void fill_xml_node_record(const PbXmlItem *item, aapt_pb_XmlNode *record);

/* Builds the items of node and its following siblings, children first, and
 * measures each one's XmlNode message. Returns the first item. */
static PbXmlItem *plan_items(pb_ostream_t *stream, const XmlTreeNode *node, PbXmlPlan *plan)
{
    PbXmlItem *first = NULL, *previous = NULL;
    for (; node; node = node->next_sibling) {
        // The slot is taken before the children, so the items array is in document preorder.
        PbXmlItem *item = &plan->items[plan->items_used++];
        SDL_zerop(item);
        item->node = node;
        if (node->type == XML_NODE_ELEMENT) {
            xml_tree_prefix(node, &item->local_name);
            item->namespace_uri = xml_tree_namespace_uri(node);
            plan_attributes(item, plan);
            // Children are planned and measured first, so measuring this element below reads their
            // sizes instead of encoding them again.
            if (node->first_child) {
                item->first_child = plan_items(stream, node->first_child, plan);
                if (!item->first_child)
                    return NULL;
            }
        }
        aapt_pb_XmlNode record;
        fill_xml_node_record(item, &record);
        // Runs on a sizing stream, where encode_xml_children writes each child's stored size
        // without filling its record.
        if (!pb_get_encoded_size(&item->size, aapt_pb_XmlNode_fields, &record)) {
            PB_SET_ERROR(stream, "measuring an XML node failed");
            return NULL;
        }
        // Links the siblings in document order, which encode_xml_children follows.
        if (previous)
            previous->next_sibling = item;
        else
            first = item;
        previous = item;
    }
    return first;
}

static bool encode_xml_attributes(pb_ostream_t *stream, const pb_field_iter_t *field,
                                  void *const *arg);
static bool encode_xml_children(pb_ostream_t *stream, const pb_field_iter_t *field,
                                void *const *arg);

// Fills the XmlNode record of one item, with callbacks that point back at the item, its node or
// its first child; nothing is copied.
static void fill_xml_node_record(const PbXmlItem *item, aapt_pb_XmlNode *record)
{
    const XmlTreeNode *node = item->node;
    SDL_zerop(record);
    set_source_position(&record->has_source, &record->source, node);
    if (node->type == XML_NODE_TEXT) {
        record->which_node = aapt_pb_XmlNode_text_tag;
        set_string(&record->node.text, node->text);
        return;
    }
    record->which_node = aapt_pb_XmlNode_element_tag;
    aapt_pb_XmlElement *element = &record->node.element;
    // ns_scope is the newest declaration in scope; its parent being this element means the element
    // declares at least one namespace itself.
    if (node->ns_scope && node->ns_scope->parent == node) {
        element->namespace_declaration.funcs.encode = encode_xml_namespaces;
        element->namespace_declaration.arg = (void *)node;
    }
    if (item->namespace_uri)
        set_string(&element->namespace_uri, item->namespace_uri);
    set_string(&element->name, item->local_name);
    if (item->attribute_count) {
        element->attribute.funcs.encode = encode_xml_attributes;
        element->attribute.arg = (void *)item;
    }
    if (item->first_child) {
        element->child.funcs.encode = encode_xml_children;
        element->child.arg = item->first_child;
    }
}

/* Writes one measured item as a length-delimited value. A measuring stream
 * only counts, so the item's known size stands in for its bytes there:
 * that keeps every node measured once however deep it lies. */
static bool encode_xml_item_value(pb_ostream_t *stream, const PbXmlItem *item)
{
    // The length prefix comes from the measured size, before any bytes of the message.
    if (!pb_encode_varint(stream, item->size))
        return false;
    // A sizing stream has no callback; pb_write with no data then only adds item->size to the
    // count.
    if (!stream->callback)
        return pb_write(stream, NULL, item->size);
    aapt_pb_XmlNode record;
    fill_xml_node_record(item, &record);
    size_t before = stream->bytes_written;
    if (!pb_encode(stream, aapt_pb_XmlNode_fields, &record))
        return false;
    // A record that encodes to another length than measured would leave a wrong prefix, so the
    // encode stops.
    if (stream->bytes_written - before != item->size)
        PB_RETURN_ERROR(stream, "submsg size changed");
    return true;
}

static bool encode_xml_children(pb_ostream_t *stream, const pb_field_iter_t *field,
                                void *const *arg)
{
    // Writes each sibling as one repeated child field, each with its own tag and length.
    for (const PbXmlItem *item = (const PbXmlItem *)*arg; item; item = item->next_sibling)
        if (!pb_encode_tag_for_field(stream, field) || !encode_xml_item_value(stream, item))
            return false;
    return true;
}

/* The declarations the element owns, from decl on, in document order: the
 * chain holds them newest first. */
static bool encode_owned_namespaces(pb_ostream_t *stream, const pb_field_iter_t *field,
                                    const XmlTreeNode *element, const XmlTreeNode *decl)
{
    // The chain continues into declarations of ancestors; the first one this element does not own
    // ends its list.
    if (!decl || decl->parent != element)
        return true;
    // Recursing before writing turns the newest-first chain into document order.
    if (!encode_owned_namespaces(stream, field, element, decl->ns_scope))
        return false;
    aapt_pb_XmlNamespace record = aapt_pb_XmlNamespace_init_zero;
    // Skips the six bytes of "xmlns:" so only the declared prefix is written.
    set_string(&record.prefix, decl->name + 6);
    set_string(&record.uri, decl->text);
    set_source_position(&record.has_source, &record.source, decl);
    return pb_encode_tag_for_field(stream, field) &&
           pb_encode_submessage(stream, aapt_pb_XmlNamespace_fields, &record);
}

static bool encode_xml_namespaces(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg)
{
    const XmlTreeNode *element = (const XmlTreeNode *)*arg;
    return encode_owned_namespaces(stream, field, element, element->ns_scope);
}

/* arg: an AttributeTyping of a reference. */
static bool encode_reference_name(pb_ostream_t *stream, const pb_field_iter_t *field,
                                  void *const *arg)
{
    const AttributeTyping *t = (const AttributeTyping *)*arg;
    // The package part adds one byte for its ':'. Example: package "android", type "style", entry
    // "Theme" gives 8 + 5 + 1 + 5 = 19 bytes, "android:style/Theme".
    size_t package = t->ref_package ? SDL_strlen(t->ref_package) + 1 : 0;
    size_t type = SDL_strlen(t->ref_type);
    // The name is written piece by piece, its length computed up front, so no joined string is
    // allocated.
    return pb_encode_tag_for_field(stream, field) &&
           pb_encode_varint(stream, package + type + 1 + t->ref_entry_len) &&
           (!package || (pb_write(stream, (const pb_byte_t *)t->ref_package, package - 1) &&
                         pb_write(stream, (const pb_byte_t *)":", 1))) &&
           pb_write(stream, (const pb_byte_t *)t->ref_type, type) &&
           pb_write(stream, (const pb_byte_t *)"/", 1) &&
           pb_write(stream, (const pb_byte_t *)t->ref_entry, t->ref_entry_len);
}

/* The compiled item of a typed value; false when the value stays a string. */
static bool fill_compiled_item(const PbXmlAttribute *attribute, aapt_pb_Item *item)
{
    aapt_pb_Primitive *prim = &item->value.prim;
    // Set first for the primitive cases; the reference cases and the default overwrite it.
    item->which_value = aapt_pb_Item_prim_tag;
    switch (attribute->typing.type) {
    case TYPE_NULL:
        /* Data 1 is the empty value, as in the APK; null_value would read
         * back as undefined. */
        prim->which_oneof_value = aapt_pb_Primitive_empty_value_tag;
        return true;
    case TYPE_DIMENSION:
        prim->which_oneof_value = aapt_pb_Primitive_dimension_value_tag;
        prim->oneof_value.dimension_value = attribute->typing.data;
        return true;
    case TYPE_FRACTION:
        prim->which_oneof_value = aapt_pb_Primitive_fraction_value_tag;
        prim->oneof_value.fraction_value = attribute->typing.data;
        return true;
    case TYPE_REFERENCE:
    case TYPE_ATTRIBUTE:
        item->which_value = aapt_pb_Item_ref_tag;
        // A plain reference keeps the record's zero type; only an attribute reference names its
        // type.
        if (attribute->typing.type == TYPE_ATTRIBUTE)
            item->value.ref.type = aapt_pb_Reference_Type_ATTRIBUTE;
        item->value.ref.id = attribute->typing.data;
        /* The converter reads the name whole, package:type/entry; @null
         * names nothing. */
        if (attribute->typing.ref_type) {
            item->value.ref.name.funcs.encode = encode_reference_name;
            item->value.ref.name.arg = (void *)&attribute->typing;
        }
        return true;
    case TYPE_FLOAT:
        prim->which_oneof_value = aapt_pb_Primitive_float_value_tag;
        // The 32 bits of data are the float's bits, copied rather than converted.
        SDL_memcpy(&prim->oneof_value.float_value, &attribute->typing.data, sizeof(float));
        return true;
    case TYPE_INT_DEC:
        prim->which_oneof_value = aapt_pb_Primitive_int_decimal_value_tag;
        // Read back as signed, so data 0xFFFFFFFF is -1.
        prim->oneof_value.int_decimal_value = (int32_t)attribute->typing.data;
        return true;
    case TYPE_INT_HEX:
        prim->which_oneof_value = aapt_pb_Primitive_int_hexadecimal_value_tag;
        prim->oneof_value.int_hexadecimal_value = attribute->typing.data;
        return true;
    case TYPE_INT_BOOLEAN:
        prim->which_oneof_value = aapt_pb_Primitive_boolean_value_tag;
        prim->oneof_value.boolean_value = attribute->typing.data != 0;
        return true;
    case TYPE_INT_COLOR_ARGB8:
        prim->which_oneof_value = aapt_pb_Primitive_color_argb8_value_tag;
        prim->oneof_value.color_argb8_value = attribute->typing.data;
        return true;
    case TYPE_INT_COLOR_RGB8:
        prim->which_oneof_value = aapt_pb_Primitive_color_rgb8_value_tag;
        prim->oneof_value.color_rgb8_value = attribute->typing.data;
        return true;
    case TYPE_INT_COLOR_ARGB4:
        prim->which_oneof_value = aapt_pb_Primitive_color_argb4_value_tag;
        prim->oneof_value.color_argb4_value = attribute->typing.data;
        return true;
    case TYPE_INT_COLOR_RGB4:
        prim->which_oneof_value = aapt_pb_Primitive_color_rgb4_value_tag;
        prim->oneof_value.color_rgb4_value = attribute->typing.data;
        return true;
    default:
        // No compiled item is written; the attribute keeps only its text value.
        item->which_value = 0;
        return false;
    }
}

// Writes the item's attributes in document order, each with its raw text, source position,
// resource id and, when typed, the compiled item.
static bool encode_xml_attributes(pb_ostream_t *stream, const pb_field_iter_t *field,
                                  void *const *arg)
{
    const PbXmlItem *item = (const PbXmlItem *)*arg;
    for (uint32_t i = 0; i < item->attribute_count; i++) {
        const PbXmlAttribute *attribute = &item->attributes[i];
        aapt_pb_XmlAttribute record = aapt_pb_XmlAttribute_init_zero;
        if (attribute->namespace_uri)
            set_string(&record.namespace_uri, attribute->namespace_uri);
        set_string(&record.name, attribute->local_name);
        set_string(&record.value, attribute->node->text);
        set_source_position(&record.has_source, &record.source, attribute->node);
        record.resource_id = attribute->resource_id;
        // has_compiled_item follows the result, so an untyped value leaves the compiled item out
        // of the record.
        record.has_compiled_item = fill_compiled_item(attribute, &record.compiled_item);
        if (!pb_encode_tag_for_field(stream, field) ||
            !pb_encode_submessage(stream, aapt_pb_XmlAttribute_fields, &record))
            return false;
    }
    return true;
}

static void plan_free(PbXmlPlan *plan)
{
    SDL_free(plan->items);
    SDL_free(plan->attributes);
}

/* Types the attributes and measures the nodes of first and its following
 * siblings, then writes them. */
static bool encode_xml_nodes(pb_ostream_t *stream, const pb_field_iter_t *field,
                             const XmlTreeNode *first)
{
    PbXmlPlan plan;
    SDL_zero(plan);
    if (!plan_count(stream, first, &plan))
        return false;
    // item_count is at least 1 here, since first is non-NULL and plan_count counted it.
    plan.items = (PbXmlItem *)SDL_malloc(plan.item_count * sizeof(PbXmlItem));
    // Asks for one slot when there are no attributes, so a zero count does not request zero bytes.
    plan.attributes = (PbXmlAttribute *)SDL_malloc(
        (plan.attribute_count ? plan.attribute_count : 1) * sizeof(PbXmlAttribute));
    if (!plan.items || !plan.attributes) {
        plan_free(&plan);
        report_out_of_memory();
        PB_RETURN_ERROR(stream, "out of memory");
    }
    const PbXmlItem *item = plan_items(stream, first, &plan);
    bool ok = item != NULL;
    // Only first and its siblings are walked; children are written by encode_xml_children through
    // their parents' records.
    for (; ok && item; item = item->next_sibling) {
        // Children of the document are written bare, as whole XmlNode messages; deeper nodes need
        // a field for their tag and length.
        if (item->node->parent && item->node->parent->type == XML_NODE_DOCUMENT) {
            aapt_pb_XmlNode record;
            fill_xml_node_record(item, &record);
            ok = pb_encode(stream, aapt_pb_XmlNode_fields, &record);
        } else if (!field) {
            PB_SET_ERROR(stream, "no field for a nested XML node");
            ok = false;
        } else {
            ok = pb_encode_tag_for_field(stream, field) && encode_xml_item_value(stream, item);
        }
    }
    plan_free(&plan);
    return ok;
}

// A NULL node writes nothing and succeeds. The error line is logged only when no field is given,
// the top-level file case; as a field callback, the failure is left to the caller.
bool encode_xml_node(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *node)
{
    const XmlTreeNode *first = (const XmlTreeNode *)*node;
    if (!first)
        return true;
    if (encode_xml_nodes(stream, field, first))
        return true;
    if (!field)
        publish_log_error("Encoding protobuffer failed: %s", PB_GET_ERROR(stream));
    return false;
}

/* --- the bundle configuration -------------------------------------------------------- */

static bool encode_split_dimensions(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg)
{
    // One split dimension, by ABI, is written each time the callback runs.
    android_bundle_SplitDimension record = android_bundle_SplitDimension_init_zero;
    record.value = android_bundle_SplitDimension_Value_ABI;
    return pb_encode_tag_for_field(stream, field) &&
           pb_encode_submessage(stream, android_bundle_SplitDimension_fields, &record);
}

void fill_bundle_config(android_bundle_BundleConfig *config)
{
    SDL_zerop(config);
    // Each has_ flag makes its submessage appear, even where its fields stay zero.
    config->has_bundletool = true;
    set_string(&config->bundletool.version, BUNDLETOOL_VERSION);
    config->has_optimizations = true;
    android_bundle_Optimizations *o = &config->optimizations;
    o->has_splits_config = true;
    o->splits_config.split_dimension.funcs.encode = encode_split_dimensions;
    o->has_uncompress_native_libraries = true;
    o->uncompress_native_libraries.enabled = true;
    o->has_uncompress_dex_files = true;
    o->uncompress_dex_files.enabled = true;
    // Standalone config and resource optimizations are written present, with no field set.
    o->has_standalone_config = true;
    o->has_resource_optimizations = true;
    /* Present but disabled, which encodes as an empty message. */
    o->has_store_archive = true;
}

/* --- the resource table -------------------------------------------------------------- */

static bool encode_element(pb_ostream_t *stream, const pb_field_iter_t *field,
                           const pb_msgdesc_t *fields, const void *record)
{
    // A tag, then the record as a length-delimited submessage; nanopb measures it before writing.
    return pb_encode_tag_for_field(stream, field) &&
           pb_encode_submessage(stream, fields, record);
}

/* A value of the value resources file, at its line there. */
static void set_values_source(aapt_pb_Value *value, uint32_t line)
{
    // Every value from the values file points at pool index 5, "res/resources.xml", at the given
    // line.
    value->has_source = true;
    value->source.path_idx = SOURCE_POOL_VALUES_INDEX;
    value->source.has_position = true;
    value->source.position.line_number = line;
}

// Writes five ConfigValues, one per density, each a PNG file reference whose source is its own
// pool index.
bool encode_icon_config_values(pb_ostream_t *stream, const pb_field_iter_t *field,
                               void *const *arg)
{
    for (uint32_t i = 0; i < LAUNCHER_ICON_DENSITY_COUNT; i++) {
        aapt_pb_ConfigValue record = aapt_pb_ConfigValue_init_zero;
        record.has_config = true;
        record.config.density = launcher_icon_densities[i].density;
        record.config.sdk_version = FILE_REFERENCE_SDK_VERSION;
        record.has_value = true;
        record.value.has_source = true;
        record.value.source.path_idx = i;
        record.value.which_value = aapt_pb_Value_item_tag;
        aapt_pb_Item *item = &record.value.value.item;
        item->which_value = aapt_pb_Item_file_tag;
        set_string(&item->value.file.path, launcher_icon_densities[i].path);
        item->value.file.type = aapt_pb_FileReference_Type_PNG;
        if (!encode_element(stream, field, aapt_pb_ConfigValue_fields, &record))
            return false;
    }
    return true;
}

// One ConfigValue with an empty config and an ARGB8 color primitive.
bool encode_color_value(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg)
{
    const ThemeColorResource *color = (const ThemeColorResource *)*arg;
    aapt_pb_ConfigValue record = aapt_pb_ConfigValue_init_zero;
    record.has_config = true;
    record.has_value = true;
    set_values_source(&record.value, color->line);
    record.value.which_value = aapt_pb_Value_item_tag;
    aapt_pb_Item *item = &record.value.value.item;
    item->which_value = aapt_pb_Item_prim_tag;
    item->value.prim.which_oneof_value = aapt_pb_Primitive_color_argb8_value_tag;
    item->value.prim.oneof_value.color_argb8_value = color->argb;
    return encode_element(stream, field, aapt_pb_ConfigValue_fields, &record);
}

/* arg: the app's name, the title as the bundle holds it. */
static bool encode_app_name_value(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg)
{
    // The app name is written as a plain string item, at APP_NAME_LINE of the values file.
    aapt_pb_ConfigValue record = aapt_pb_ConfigValue_init_zero;
    record.has_config = true;
    record.has_value = true;
    set_values_source(&record.value, APP_NAME_LINE);
    record.value.which_value = aapt_pb_Value_item_tag;
    aapt_pb_Item *item = &record.value.value.item;
    item->which_value = aapt_pb_Item_str_tag;
    set_string(&item->value.str.value, (const char *)*arg);
    return encode_element(stream, field, aapt_pb_ConfigValue_fields, &record);
}

// A style with only its parent set, and no items of its own.
static bool encode_app_theme_value(pb_ostream_t *stream, const pb_field_iter_t *field,
                            void *const *arg)
{
    aapt_pb_ConfigValue record = aapt_pb_ConfigValue_init_zero;
    record.has_config = true;
    record.has_value = true;
    set_values_source(&record.value, APP_THEME_LINE);
    record.value.which_value = aapt_pb_Value_compound_value_tag;
    aapt_pb_CompoundValue *compound = &record.value.value.compound_value;
    compound->which_value = aapt_pb_CompoundValue_style_tag;
    compound->value.style.has_parent = true;
    compound->value.style.parent.id = APP_THEME_PARENT;
    return encode_element(stream, field, aapt_pb_ConfigValue_fields, &record);
}

/* An entry with its id, its name, a visibility that only names an empty
 * source, and the callback that writes its config values. */
static bool encode_entry(pb_ostream_t *stream, const pb_field_iter_t *field, uint32_t id,
                         const char *name, PbEncodeCallback values, const void *values_arg)
{
    // Every entry here has id 0 except the colors, whose id is their index.
    aapt_pb_Entry record = aapt_pb_Entry_init_zero;
    record.has_entry_id = true;
    record.entry_id.id = id;
    set_string(&record.name, name);
    record.has_visibility = true;
    // A source is flagged present but left zero.
    record.visibility.has_source = true;
    record.config_value.funcs.encode = values;
    record.config_value.arg = (void *)values_arg;
    return encode_element(stream, field, aapt_pb_Entry_fields, &record);
}

static bool encode_icon_entry(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg)
{
    // Entry 0 of type 2 gives 0x7F020000.
    return encode_entry(stream, field, 0, "ic_launcher", encode_icon_config_values, NULL);
}

static bool encode_color_entries(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg)
{
    for (uint32_t i = 0; i < THEME_COLOR_RESOURCE_COUNT; i++)
        if (!encode_entry(stream, field, i, theme_color_resources[i].name, encode_color_value,
                          &theme_color_resources[i]))
            return false;
    return true;
}

static bool encode_app_name_entry(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg)
{
    // Passes the app name on to the value callback; the other entries take no argument.
    return encode_entry(stream, field, 0, "app_name", encode_app_name_value, *arg);
}

static bool encode_app_theme_entry(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg)
{
    return encode_entry(stream, field, 0, "AppTheme", encode_app_theme_value, NULL);
}

static bool encode_resource_types(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg)
{
    /* Type ids 2..5 give the ids 0x7F02xxxx..0x7F05xxxx that the manifest's
     * references and resources.arsc use. */
    static const struct {
        uint32_t id;
        const char *name;
        PbEncodeCallback entries;
    } types[] = {
        {2, "mipmap", encode_icon_entry},
        {3, "color", encode_color_entries},
        {4, "string", encode_app_name_entry},
        {5, "style", encode_app_theme_entry},
    };
    // Types are written in id order, 2 to 5.
    for (size_t i = 0; i < SDL_arraysize(types); i++) {
        aapt_pb_Type record = aapt_pb_Type_init_zero;
        record.has_type_id = true;
        record.type_id.id = types[i].id;
        set_string(&record.name, types[i].name);
        record.entry.funcs.encode = types[i].entries;
        // Every type gets the name, though only the string type's entry uses it.
        record.entry.arg = *arg; /* the app's name */
        if (!encode_element(stream, field, aapt_pb_Type_fields, &record))
            return false;
    }
    return true;
}

static bool encode_package(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg)
{
    aapt_pb_Package record = aapt_pb_Package_init_zero;
    record.has_package_id = true;
    record.package_id.id = PACKAGE_ID;
    // An absent package id is written as an empty name.
    set_string(&record.package_name, game_metadata_packageid ? game_metadata_packageid : "");
    record.type.funcs.encode = encode_resource_types;
    record.type.arg = *arg; /* the app's name */
    return encode_element(stream, field, aapt_pb_Package_fields, &record);
}

static bool encode_tool_fingerprint(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg)
{
    aapt_pb_ToolFingerprint record = aapt_pb_ToolFingerprint_init_zero;
    set_string(&record.tool, TOOL_NAME);
    // The version is the engine's build revision.
    set_string(&record.version, build_revision());
    return encode_element(stream, field, aapt_pb_ToolFingerprint_fields, &record);
}

// table holds pointers to source_pool and app_name, which must stay valid until the table has been
// encoded.
void fill_resource_table(aapt_pb_ResourceTable *table, const PbBytes *source_pool,
                         const char *app_name)
{
    SDL_zerop(table);
    table->has_source_pool = true;
    table->source_pool.data.funcs.encode = encode_bytes_field;
    table->source_pool.data.arg = (void *)source_pool;
    table->package.funcs.encode = encode_package;
    table->package.arg = (void *)app_name;
    table->tool_fingerprint.funcs.encode = encode_tool_fingerprint;
}

/* --- the source string pool ------------------------------------------------------- */

#define STRING_POOL_TYPE 0x0001
// Type, header size, string count, style count, flags, strings start and styles start: seven
// 4-byte slots, the first two 16-bit.
#define STRING_POOL_HEADER_SIZE 28
// Five icon paths and the values file.
#define SOURCE_POOL_STRING_COUNT (LAUNCHER_ICON_DENSITY_COUNT + 1)
// Strings start after the header and one 4-byte offset per string: 28 + 4 * 6 = 52.
#define SOURCE_POOL_STRINGS_START (STRING_POOL_HEADER_SIZE + 4 * SOURCE_POOL_STRING_COUNT)

// Index 0..4 gives the icon paths, any other index the values file.
static const char *source_pool_string(uint32_t index)
{
    return index < LAUNCHER_ICON_DENSITY_COUNT ? launcher_icon_densities[index].path
                                               : "res/resources.xml";
}

/* Writes text at chunk + at as a length in UTF-16 units, the units and a 0
 * unit; returns the offset after it, or 0 when memory ran out. */
static size_t put_pool_string(uint8_t *chunk, size_t at, const char *text)
{
    // count is in UTF-16 units, without the terminator.
    uint32_t count;
    uint8_t *units = utf16le_from_utf8(text, &count);
    if (!units)
        return 0;
    le_put_u16(chunk + at, (uint16_t)count);
    SDL_memcpy(chunk + at + 2, units, 2 * ((size_t)count + 1)); /* with its zero unit */
    SDL_free(units);
    // The 2-byte length, count units and the 2-byte terminator add up to 2 * (count + 2); a
    // 34-byte path takes 72 bytes.
    return at + 2 * ((size_t)count + 2);
}

uint8_t *build_source_pool_chunk(size_t *size)
{
    size_t text_length = 0;
    // The UTF-8 byte lengths: 34, 34, 35, 36, 37 and 17, 193 in all.
    for (uint32_t i = 0; i < SOURCE_POOL_STRING_COUNT; i++)
        text_length += SDL_strlen(source_pool_string(i));
    /* Strings, their length and end units, the header, offsets and padding. */
    size_t capacity = 2 * text_length + 4 * SOURCE_POOL_STRING_COUNT + SOURCE_POOL_STRINGS_START + 4;
    // Zeroed memory gives the padding and the unset header bytes their zeros. With these strings
    // capacity is 2 * 193 + 24 + 52 + 4 = 466.
    uint8_t *chunk = (uint8_t *)SDL_calloc(1, capacity);
    if (!chunk)
        return NULL;
    le_put_u16(chunk, STRING_POOL_TYPE);
    le_put_u16(chunk + 2, STRING_POOL_HEADER_SIZE);
    le_put_u32(chunk + 8, SOURCE_POOL_STRING_COUNT);
    le_put_u32(chunk + 12, 0);                         /* styles */
    le_put_u32(chunk + 16, 0);                         /* UTF-16, unsorted */
    le_put_u32(chunk + 20, SOURCE_POOL_STRINGS_START);
    le_put_u32(chunk + 24, 0);                         /* no styles */
    // end runs from 52 to 52 + 2 * 193 + 4 * 6 = 462 after the last string.
    size_t end = SOURCE_POOL_STRINGS_START;
    for (uint32_t i = 0; i < SOURCE_POOL_STRING_COUNT; i++) {
        // Each offset is measured from the strings start, so the first is 0.
        le_put_u32(chunk + STRING_POOL_HEADER_SIZE + 4 * i,
                   (uint32_t)(end - SOURCE_POOL_STRINGS_START));
        end = put_pool_string(chunk, end, source_pool_string(i));
        if (!end) {
            SDL_free(chunk);
            return NULL;
        }
    }
    // Rounds to 4 bytes, 462 to 464, which still fits the 466 allocated.
    end = (end + 3) & ~(size_t)3; /* the calloc'd padding unit is already 0 */
    // The chunk's total size goes in the header after all strings are placed, since it depends on
    // their lengths.
    le_put_u32(chunk + 4, (uint32_t)end);
    *size = end;
    return chunk;
}
