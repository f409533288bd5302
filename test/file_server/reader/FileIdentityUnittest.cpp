#include "file_server/reader/FileIdentity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrow::test {
namespace {

// A file signed at one look and read again at the next: its head then tells whether it
// is still the file read, whatever its name became.
TEST(FileIdentityTest, TheHeadTellsTheFileAcrossACutOrARotation) {
    struct Row {
        const char* name;
        std::string signedHead;
        std::string nextHead;
        bool same;
        // The bytes signed after the next look.
        uint32_t signedAfter;
    };
    const std::string full(FileIdentity::kSignatureBytes, 'a');
    const std::vector<Row> rows = {
        {"a file that grew", "one\n", "one\ntwo\n", true, 8},
        {"a file renamed by a rotation, unchanged", "one\ntwo\n", "one\ntwo\n", true, 8},
        {"a file cut and written anew", "one\n", "uno\n", false, 4},
        {"a file cut to a shorter head", "one\ntwo\n", "one\n", false, 4},
        {"a file cut to nothing", "one\n", "", false, 0},
        {"a file empty until now: nothing signed tells it apart", "", "one\n", true, 4},
        {"a head as long as the signature reaches", full, full, true, FileIdentity::kSignatureBytes},
        {"a different last byte within the reach", full, full.substr(0, full.size() - 1) + "b", false,
         FileIdentity::kSignatureBytes},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FileIdentity identity(DevInode(1, 2));
        identity.TakeHead(row.signedHead);
        ASSERT_EQ(row.signedHead.size(), identity.SignatureSize());
        const uint64_t hash = identity.SignatureHash();

        EXPECT_EQ(row.same, identity.MatchesHead(row.nextHead));
        EXPECT_TRUE(identity.IsSignature(static_cast<uint32_t>(row.signedHead.size()), hash));

        EXPECT_EQ(row.same, identity.TakeHead(row.nextHead));
        EXPECT_EQ(row.signedAfter, identity.SignatureSize());
        // The next look at the same head finds the file it now knows.
        EXPECT_TRUE(identity.MatchesHead(row.nextHead));
        EXPECT_EQ(DevInode(1, 2), identity.GetDevInode());
    }
}

TEST(FileIdentityTest, ASignatureKeptInACheckpointKnowsTheFileAgain) {
    FileIdentity before(DevInode(1, 2));
    before.TakeHead("one\n");
    FileIdentity after(DevInode(1, 2));
    after.SetSignature(before.SignatureHash(), before.SignatureSize());
    EXPECT_TRUE(after.MatchesHead("one\ntwo\n"));
    EXPECT_FALSE(after.MatchesHead("uno\ntwo\n"));
}

} // namespace
} // namespace ferrow::test
