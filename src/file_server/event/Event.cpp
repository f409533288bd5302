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
    // Most keys fit the stack buffer; only very long paths build the text on the heap.
    constexpr size_t kStackSize = 512;
    constexpr size_t kNumberSize = 20; // digits of the largest uint64
    const size_t size = mSource.size() + mObject.size() + mConfigName.size() + 2 * kNumberSize + 4;
    char stack[kStackSize];
    std::string heap;
    char* begin = stack;
    if (size > kStackSize) {
        heap.resize(size);
        begin = heap.data();
    }
    char* out = begin;
    auto put = [&out](const std::string& text) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    put(mSource);
    *out++ = '>';
    put(mObject);
    *out++ = '>';
    out = std::to_chars(out, out + kNumberSize, mDev).ptr;
    *out++ = '>';
    out = std::to_chars(out, out + kNumberSize, mInode).ptr;
    *out++ = '>';
    put(mConfigName);
    return static_cast<int64_t>(HashSignatureString(begin, static_cast<int32_t>(out - begin)));
}

} // namespace ferrow
