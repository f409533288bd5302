// Content keys and the record separator the custom device plug-ins share: the
// processors write the keys, the serializer and the flushers read them.
#pragma once

namespace ferrow {

// A record's main text; for bbox records a JSON object text.
inline constexpr char JEX_CONTENT_KEY[] = "content";
// The record kind: "kmsg", "bbox", "rdr".
inline constexpr char JEX_TYPE_KEY[] = "__type__";
// JEX_DATE_TYPE_JSON here marks "content" as JSON text, embedded as a JSON value.
inline constexpr char JEX_DATE_TYPE_KEY[] = "date_type";
inline constexpr char JEX_DATE_TYPE_JSON[] = "Json";
// The path of a local file sent with the event; JEX_NO_FILE names none.
inline constexpr char JEX_FILE_PATH_KEY[] = "filepath_postfile";
inline constexpr char JEX_NO_FILE[] = "None";
// Written after every record of a serialized batch.
inline constexpr char JEX_SERIALIZER_MAGIC[] = "jex_serializer_magic";

} // namespace ferrow
