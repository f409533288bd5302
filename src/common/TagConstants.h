// The kinds of tags that inputs and processors attach, the key each gets when the
// operator names none (or writes "__default__"), and the reserved tag keys of log
// groups. In the toolbox: the parameter readers parse the overrides of the keys.
#pragma once

#include <array>
#include <string>

namespace ferrow {

enum class TagKey : int {
    FILE_OFFSET = 0,
    FILE_INODE = 1,
    FILE_PATH = 2,
    K8S_NAMESPACE = 3,
    K8S_POD_NAME = 4,
    K8S_POD_UID = 5,
    CONTAINER_NAME = 6,
    CONTAINER_IP = 7,
    CONTAINER_IMAGE_NAME = 8,
    HOST_NAME = 9,
    HOST_ID = 10,
    CLOUD_PROVIDER = 11,
    HOST_IP = 12,
    PRODUCT_VERSION = 13,
    PRODUCT_NAME = 14,
    TESTCASE = 15,
};

// A configured tag key equal to this stands for the default key of the tag's kind.
inline const std::string TAG_KEY_DEFAULT_MARKER = "__default__";

inline const std::string DEFAULT_FILE_OFFSET_TAG_KEY = "__file_offset__";
inline const std::string DEFAULT_FILE_INODE_TAG_KEY = "__inode__";
inline const std::string DEFAULT_FILE_PATH_TAG_KEY = "__path__";
inline const std::string DEFAULT_K8S_NAMESPACE_TAG_KEY = "_namespace_";
inline const std::string DEFAULT_K8S_POD_NAME_TAG_KEY = "_pod_name_";
inline const std::string DEFAULT_K8S_POD_UID_TAG_KEY = "_pod_uid_";
inline const std::string DEFAULT_CONTAINER_NAME_TAG_KEY = "_container_name_";
inline const std::string DEFAULT_CONTAINER_IP_TAG_KEY = "_container_ip_";
inline const std::string DEFAULT_CONTAINER_IMAGE_NAME_TAG_KEY = "_image_name_";
inline const std::string DEFAULT_HOST_NAME_TAG_KEY = "__hostname__";
inline const std::string DEFAULT_HOST_ID_TAG_KEY = "__host_id__";
inline const std::string DEFAULT_CLOUD_PROVIDER_TAG_KEY = "__cloud_provider__";
inline const std::string DEFAULT_HOST_IP_TAG_KEY = "__host_ip__";
inline const std::string DEFAULT_PRODUCT_VERSION_TAG_KEY = "__product_version__";
inline const std::string DEFAULT_PRODUCT_NAME_TAG_KEY = "__product_name__";
inline const std::string DEFAULT_TESTCASE_TAG_KEY = "__testcase__";

inline const std::string RESERVED_KEY_SOURCE = "__source__";
inline const std::string RESERVED_KEY_TOPIC = "__topic__";
inline const std::string RESERVED_KEY_MACHINE_UUID = "__machine_uuid__";
inline const std::string RESERVED_KEY_PACK_ID = "__pack_id__";

inline const std::string K8S_META_NAMESPACE = "namespace";
inline const std::string K8S_META_POD_NAME = "pod_name";
inline const std::string K8S_META_POD_UID = "pod_uid";
inline const std::string K8S_META_CONTAINER_NAME = "container_name";
inline const std::string K8S_META_CONTAINER_IP = "container_ip";
inline const std::string K8S_META_IMAGE_NAME = "image_name";

// The default key of `key`, or "unknown_tag_key" for a value outside the enumeration.
// The reference stays valid until exit.
inline const std::string& GetDefaultTagKeyString(TagKey key) {
    // Built once, on first use, indexed by value. Literal texts, so a call during
    // static initialisation does not depend on the order of the constants above.
    static const std::array<std::string, 16> sDefaultKeys = {
        "__file_offset__", "__inode__",       "__path__",         "_namespace_",
        "_pod_name_",      "_pod_uid_",       "_container_name_", "_container_ip_",
        "_image_name_",    "__hostname__",    "__host_id__",      "__cloud_provider__",
        "__host_ip__",     "__product_version__", "__product_name__", "__testcase__",
    };
    static const std::string sUnknown = "unknown_tag_key";
    const int index = static_cast<int>(key);
    return index >= 0 && index < static_cast<int>(sDefaultKeys.size()) ? sDefaultKeys[index] : sUnknown;
}

} // namespace ferrow
