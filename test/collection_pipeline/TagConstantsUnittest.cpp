/*
 * Pins the text of the default tag keys to the numeric values of TagKey, together with the
 * fallback text for values outside the range.
 */
#include "collection_pipeline/TagConstants.h"

#include <gtest/gtest.h>

namespace ferrow {

TEST(TagConstantsTest, DefaultTagKeys) {
    // The position is the enum value, 0 to 15, so inserting or reordering an enumerator shifts the
    // texts and fails here; 16 and -1 below lie just outside.
    const char* expected[] = {
        "__file_offset__", "__inode__",    "__path__",    "_namespace_",      "_pod_name_",
        "_pod_uid_",       "_container_name_", "_container_ip_", "_image_name_", "__hostname__",
        "__host_id__",     "__cloud_provider__", "__host_ip__", "__product_version__", "__product_name__",
        "__testcase__",
    };
    for (int value = 0; value < static_cast<int>(std::size(expected)); ++value) {
        SCOPED_TRACE(value);
        EXPECT_EQ(expected[value], GetDefaultTagKeyString(static_cast<TagKey>(value)));
    }
    EXPECT_EQ("_image_name_", GetDefaultTagKeyString(TagKey::CONTAINER_IMAGE_NAME));
    EXPECT_EQ("__hostname__", GetDefaultTagKeyString(TagKey::HOST_NAME));
    EXPECT_EQ("unknown_tag_key", GetDefaultTagKeyString(static_cast<TagKey>(16)));
    EXPECT_EQ("unknown_tag_key", GetDefaultTagKeyString(static_cast<TagKey>(-1)));
    // Equal addresses show that a stored string is returned by reference, not a new one per call.
    EXPECT_EQ(&GetDefaultTagKeyString(TagKey::FILE_PATH), &GetDefaultTagKeyString(TagKey::FILE_PATH));
    EXPECT_EQ(DEFAULT_FILE_PATH_TAG_KEY, GetDefaultTagKeyString(TagKey::FILE_PATH));
    EXPECT_EQ("__default__", TAG_KEY_DEFAULT_MARKER);
}

} // namespace ferrow
