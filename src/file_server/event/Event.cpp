#include "file_server/event/Event.h"

#include <charconv>
#include <cstring>

#include "common/HashUtil.h"

namespace ferrow {

Event::Event(const std::string& source,
             const std::string& object,
             int32_t type,
             int32_t wd,
             uint32_t cookie,
             uint64_t dev,
             uint64_t inode)
    : mSource(source), mObject(object), mType(type), mWd(wd), mCookie(cookie), mDev(dev), mInode(inode) {
}

int64_t Event::ComputeHashKey() const {
    return HashKeyOf(mSource, mObject, mDev, mInode, mConfigName);
}

int64_t Event::ComputeNameKey() const {
    return HashKeyOf(mSource, mObject, 0, 0, mConfigName);
}

int64_t Event::HashKeyOf(std::string_view source,
                         std::string_view object,
                         uint64_t dev,
                         uint64_t inode,
                         std::string_view configName) {
    // Most keys fit the stack buffer; only very long paths build the text on the heap.
    constexpr size_t kStackSize = 512;
    constexpr size_t kNumberSize = 20; // digits of the largest uint64
    const size_t size = source.size() + object.size() + configName.size() + 2 * kNumberSize + 4;
    char stack[kStackSize];
    std::string heap;
    char* begin = stack;
    if (size > kStackSize) {
        heap.resize(size);
        begin = heap.data();
    }
    char* out = begin;
    // An empty view may hold no pointer at all, which memcpy may not be handed.
    auto put = [&out](std::string_view text) {
        if (!text.empty()) {
            std::memcpy(out, text.data(), text.size());
            out += text.size();
        }
    };
    put(source);
    *out++ = '>';
    put(object);
    *out++ = '>';
    out = std::to_chars(out, out + kNumberSize, dev).ptr;
    *out++ = '>';
    out = std::to_chars(out, out + kNumberSize, inode).ptr;
    *out++ = '>';
    put(configName);
    return static_cast<int64_t>(HashSignatureString(begin, static_cast<int32_t>(out - begin)));
}

} // namespace ferrow
