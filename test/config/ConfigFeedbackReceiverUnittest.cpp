/*
 * Checks how ConfigFeedbackReceiver passes configuration statuses and news of shadowed files to
 * whoever registered for a name. Recorder plays the registrant and writes each call down as text,
 * so a test can compare the calls and their order in one go. The receiver is a singleton that is
 * handed plain pointers to recorders on the test's stack, so every name registered is unregistered
 * again before its recorder goes away.
 */
#include "config/ConfigFeedbackReceiver.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test/support/LogCapture.h"

namespace ferrow::test {

namespace {

// Notes every status it receives as "kind name status"; may act from inside a call.
class Recorder : public ConfigFeedbackable {
public:
    void FeedbackContinuousPipelineConfigStatus(const std::string& name, ConfigFeedbackStatus status) override {
        Note("pipeline " + name, status);
    }
    void FeedbackInstanceConfigStatus(const std::string& name, ConfigFeedbackStatus status) override {
        Note("instance " + name, status);
    }
    void FeedbackOnetimePipelineConfigStatus(const std::string& type,
                                             const std::string& name,
                                             ConfigFeedbackStatus status) override {
        Note("onetime " + type + "/" + name, status);
    }

    // Takes the shadowing of files in `mDir` only.
    bool FeedbackContinuousPipelineConfigShadowed(const std::string& name,
                                                  const std::string& dir,
                                                  const std::string& winnerDir) override {
        // Noted before the answer is given, so a shadowing that is turned down shows up too.
        mSeen.push_back("pipeline " + name + " shadowed in " + dir + " by " + winnerDir);
        // True accepts that the registrant's own file was passed over, after which the receiver
        // holds back statuses for that name. False leaves the statuses flowing.
        return dir == mDir;
    }
    bool FeedbackInstanceConfigShadowed(const std::string& name,
                                        const std::string& dir,
                                        const std::string& winnerDir) override {
        mSeen.push_back("instance " + name + " shadowed in " + dir + " by " + winnerDir);
        return dir == mDir;
    }

    std::vector<std::string> mSeen;
    // Empty unless a test sets it, hence the check before the call: calling an empty std::function
    // throws.
    std::function<void()> mOnCall;
    std::string mDir = "remote";

private:
    void Note(const std::string& what, ConfigFeedbackStatus status) {
        // Recorded before mOnCall runs, so the entry is there even if the callback unregisters
        // this object.
        mSeen.push_back(what + " " + std::string(ToStringView(status)));
        if (mOnCall) {
            mOnCall();
        }
    }
};

} // namespace

TEST(ConfigFeedbackReceiverTest, RoutesByNameToTheLastRegistrant) {
    ConfigFeedbackReceiver* receiver = ConfigFeedbackReceiver::GetInstance();
    Recorder first;
    Recorder second;
    receiver->RegisterContinuousPipelineConfig("p", &first);
    // Replaces the first registration under the same name, so "p" is reported to `second` alone.
    receiver->RegisterContinuousPipelineConfig("p", &second);
    receiver->RegisterInstanceConfig("i", &first);
    receiver->RegisterOnetimePipelineConfig("t", "n", &first);
    // The same name under another type is a separate registration: dropping t/n below leaves u/n
    // in place.
    receiver->RegisterOnetimePipelineConfig("u", "n", &second);
    // A null registrant is accepted, and the status sent to it below must simply go nowhere.
    receiver->RegisterContinuousPipelineConfig("null", nullptr);

    receiver->FeedbackContinuousPipelineConfigStatus("p", ConfigFeedbackStatus::APPLIED);
    receiver->FeedbackContinuousPipelineConfigStatus("i", ConfigFeedbackStatus::FAILED); // another kind's name
    receiver->FeedbackContinuousPipelineConfigStatus("nobody", ConfigFeedbackStatus::FAILED);
    receiver->FeedbackContinuousPipelineConfigStatus("null", ConfigFeedbackStatus::FAILED);
    receiver->FeedbackInstanceConfigStatus("i", ConfigFeedbackStatus::DELETED);
    receiver->FeedbackOnetimePipelineConfigStatus("t", "n", ConfigFeedbackStatus::APPLIED);
    receiver->FeedbackOnetimePipelineConfigStatus("u", "n", ConfigFeedbackStatus::FAILED);

    // Removes the name altogether. The registration that `second` replaced does not come back, so
    // the later APPLIED reaches nobody.
    receiver->UnregisterContinuousPipelineConfig("p");
    // Unregistering an unknown name has to be harmless.
    receiver->UnregisterContinuousPipelineConfig("never registered");
    receiver->UnregisterInstanceConfig("i");
    receiver->UnregisterOnetimePipelineConfig("t", "n");
    receiver->FeedbackContinuousPipelineConfigStatus("p", ConfigFeedbackStatus::APPLIED);
    receiver->FeedbackInstanceConfigStatus("i", ConfigFeedbackStatus::APPLIED);
    receiver->FeedbackOnetimePipelineConfigStatus("t", "n", ConfigFeedbackStatus::APPLIED);
    receiver->FeedbackOnetimePipelineConfigStatus("u", "n", ConfigFeedbackStatus::DELETED);

    EXPECT_EQ((std::vector<std::string>{"instance i DELETED", "onetime t/n APPLIED"}), first.mSeen);
    EXPECT_EQ((std::vector<std::string>{"pipeline p APPLIED", "onetime u/n FAILED", "onetime u/n DELETED"}),
              second.mSeen);
    // These two names are still registered, and the receiver outlives `second`.
    receiver->UnregisterContinuousPipelineConfig("null");
    receiver->UnregisterOnetimePipelineConfig("u", "n");
}

// A registrant whose file a scan passed over is told so, and takes no status of the
// file in effect under its name until a scan no longer passes over its file.
TEST(ConfigFeedbackReceiverTest, AShadowedFileTakesNoStatusOfTheOneInEffect) {
    ConfigFeedbackReceiver* receiver = ConfigFeedbackReceiver::GetInstance();
    Recorder recorder;
    receiver->RegisterContinuousPipelineConfig("app", &recorder);
    receiver->RegisterContinuousPipelineConfig("other", &recorder);
    receiver->RegisterInstanceConfig("inst", &recorder);

    // Each entry holds the name, the directory of the file passed over and the directory of the
    // winner. The recorder accepts "remote" for app, turns down "elsewhere" for other, and nobody
    // has no registrant to tell.
    receiver->SetShadowedContinuousPipelineConfigs(
        {{"app", "remote", "local"}, {"other", "elsewhere", "local"}, {"nobody", "remote", "local"}});
    receiver->SetShadowedInstanceConfigs({{"inst", "remote", "local"}});
    receiver->FeedbackContinuousPipelineConfigStatus("app", ConfigFeedbackStatus::APPLIED);
    receiver->FeedbackContinuousPipelineConfigStatus("other", ConfigFeedbackStatus::APPLIED);
    receiver->FeedbackInstanceConfigStatus("inst", ConfigFeedbackStatus::APPLIED);
    // The three shadowing notes come from the two Set calls. Of the three statuses that follow,
    // only the one for other arrives.
    EXPECT_EQ((std::vector<std::string>{"pipeline app shadowed in remote by local",
                                        "pipeline other shadowed in elsewhere by local",
                                        "instance inst shadowed in remote by local",
                                        "pipeline other APPLIED"}),
              recorder.mSeen)
        << "only the registrant's own directory counts";

    recorder.mSeen.clear();
    // The new list replaces the old one, so app takes statuses again. inst is still shadowed, and
    // its DELETED is held back.
    receiver->SetShadowedContinuousPipelineConfigs({});
    receiver->FeedbackContinuousPipelineConfigStatus("app", ConfigFeedbackStatus::APPLIED);
    receiver->FeedbackInstanceConfigStatus("inst", ConfigFeedbackStatus::DELETED);
    EXPECT_EQ((std::vector<std::string>{"pipeline app APPLIED"}), recorder.mSeen)
        << "a scan without it ends the shadowing of its kind only";
    // Ends the shadowing of inst as well, so that none of it stays in the singleton for later
    // tests.
    receiver->SetShadowedInstanceConfigs({});
    receiver->UnregisterContinuousPipelineConfig("app");
    receiver->UnregisterContinuousPipelineConfig("other");
    receiver->UnregisterInstanceConfig("inst");
}

TEST(ConfigFeedbackReceiverTest, StatusesForNobodyLeaveNoLogLine) {
    ConfigFeedbackReceiver* receiver = ConfigFeedbackReceiver::GetInstance();
    LogCapture log;
    receiver->FeedbackContinuousPipelineConfigStatus("nobody", ConfigFeedbackStatus::APPLIED);
    receiver->FeedbackInstanceConfigStatus("nobody", ConfigFeedbackStatus::DELETED);
    receiver->FeedbackOnetimePipelineConfigStatus("t", "nobody", ConfigFeedbackStatus::FAILED);
    receiver->UnregisterContinuousPipelineConfig("nobody");
    EXPECT_TRUE(log.Lines().empty()) << log.All();
}

TEST(ConfigFeedbackReceiverTest, ARegistrantMayUnregisterFromInsideItsCall) {
    ConfigFeedbackReceiver* receiver = ConfigFeedbackReceiver::GetInstance();
    Recorder recorder;
    // The first status is delivered and removes the registration while the call is still running;
    // the second finds nobody, which leaves one entry. A receiver that held a non-recursive lock
    // during the call, and took it again to unregister, would hang here.
    recorder.mOnCall = [receiver] { receiver->UnregisterContinuousPipelineConfig("self"); };
    receiver->RegisterContinuousPipelineConfig("self", &recorder);
    receiver->FeedbackContinuousPipelineConfigStatus("self", ConfigFeedbackStatus::APPLIED);
    receiver->FeedbackContinuousPipelineConfigStatus("self", ConfigFeedbackStatus::APPLIED);
    EXPECT_EQ((std::vector<std::string>{"pipeline self APPLIED"}), recorder.mSeen);
}

TEST(ConfigFeedbackReceiverTest, TextsAndKeys) {
    // Pins the number behind each status. 7 and -1 match no enumerator and have to read as
    // UNKNOWN.
    const std::vector<std::pair<int, std::string>> texts
        = {{0, "UNKNOWN"}, {1, "APPLYING"}, {2, "APPLIED"}, {3, "FAILED"}, {4, "DELETED"}, {7, "UNKNOWN"}, {-1, "UNKNOWN"}};
    for (const auto& [value, text] : texts) {
        EXPECT_EQ(text, ToStringView(static_cast<ConfigFeedbackStatus>(value))) << value;
    }
    // The byte 1 between type and name keeps pairs such as "a", "bc" and "ab", "c" apart. The
    // escape ends before the n, which is not a hex digit, so the text is three bytes long.
    EXPECT_EQ(std::string("t\x01n", 3), GenerateOnetimePipelineConfigFeedBackKey("t", "n"));
    // The separator is written even when both parts are empty.
    EXPECT_EQ(std::string("\x01", 1), GenerateOnetimePipelineConfigFeedBackKey("", ""));
}

} // namespace ferrow::test
