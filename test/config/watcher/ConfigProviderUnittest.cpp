/*
 * Checks what ConfigProvider::Init leaves behind on disk and in the two process-wide watchers,
 * using a minimal provider and a temporary configuration directory. Each case first points
 * AppConfig at its own directory, because Init places the pipeline and instance directories for
 * the given name beneath it. The watchers are shared by all cases and may hold sources from
 * earlier ones, so the checks use the last source or a count taken beforehand rather than fixed
 * totals.
 */
#include "config/watcher/ConfigProvider.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app_config/AppConfig.h"
#include "common/ForeignWritable.h"
#include "config/watcher/InstanceConfigWatcher.h"
#include "config/watcher/PipelineConfigWatcher.h"
#include "test/support/LogCapture.h"
#include "test/support/ScopedUmask.h"
#include "test/support/TempDir.h"

namespace ferrow {

namespace {
// Exposes the addresses of the two directory mutexes, so that a test can tell whether a watcher
// holds this provider's own mutex and not just some mutex.
class NamedProvider : public ConfigProvider {
public:
    void Stop() override {}
    std::mutex* PipelineMutex() { return &mPipelineConfigDirMutex; }
    std::mutex* InstanceMutex() { return &mInstanceConfigDirMutex; }
};
} // namespace

TEST(ConfigProviderTest, InitCreatesAndRegistersBothDirectories) {
    test::TempDir conf;
    AppConfig::GetInstance()->SetFerrowSysConfDir(conf.Path());
    PipelineConfigWatcher::GetInstance()->AddSource(conf.File("continuous_pipeline_config/local"));
    // Counted after the local source is added, which therefore sits at before - 1. With a count of
    // 1, local is at index 0 and Init's directory must follow at index 1.
    const size_t before = PipelineConfigWatcher::GetInstance()->GetSourceDirs().size();

    NamedProvider provider;
    provider.Init("common_v2");

    const std::string pipelines = conf.File("continuous_pipeline_config/common_v2");
    const std::string instances = conf.File("instance_config/common_v2");
    EXPECT_TRUE(std::filesystem::is_directory(pipelines));
    EXPECT_TRUE(std::filesystem::is_directory(instances));
    const auto& sources = PipelineConfigWatcher::GetInstance()->GetSourceDirs();
    ASSERT_EQ(before + 1, sources.size());
    EXPECT_EQ(conf.File("continuous_pipeline_config/local"), sources[before - 1].string()) << "local first";
    EXPECT_EQ(pipelines, sources.back().string());
    // Compares identity: a scanner and the provider keep each other out only if both lock the same
    // mutex object.
    EXPECT_EQ(provider.PipelineMutex(), PipelineConfigWatcher::GetInstance()->GetDirMutex(pipelines));
    EXPECT_EQ(instances, InstanceConfigWatcher::GetInstance()->GetSourceDirs().back().string());
    EXPECT_EQ(provider.InstanceMutex(), InstanceConfigWatcher::GetInstance()->GetDirMutex(instances));
    // The local directory was added without a mutex, so the lookup gives null for it although it
    // is a registered source.
    EXPECT_EQ(nullptr, PipelineConfigWatcher::GetInstance()->GetDirMutex(conf.File("continuous_pipeline_config/local")));
}

TEST(ConfigProviderTest, UncreatableDirectoriesAreStillRegistered) {
    test::TempDir conf;
    AppConfig::GetInstance()->SetFerrowSysConfDir(conf.Path());
    // A regular file in the parent's place makes creating the subdirectory fail whatever rights
    // the user has, root included.
    conf.Write("continuous_pipeline_config", "a file where the directory belongs");
    conf.Write("instance_config", "the same");
    NamedProvider provider;
    provider.Init("common");
    EXPECT_EQ(conf.File("continuous_pipeline_config/common"),
              PipelineConfigWatcher::GetInstance()->GetSourceDirs().back().string());
    EXPECT_EQ(conf.File("instance_config/common"), InstanceConfigWatcher::GetInstance()->GetSourceDirs().back().string());
    // The agent runs on: the scan reports the missing directory.
    test::LogCapture log;
    // The capture starts after Init, so the message must come from this scan and not from the
    // registration.
    PipelineConfigWatcher::GetInstance()->CheckConfigDiff();
    EXPECT_TRUE(log.Contains({"config dir path not existed", conf.File("continuous_pipeline_config/common")}));
}

// The watcher refuses a directory its group may write: the ones the provider makes for
// itself must not be so under the umask an agent may be started with.
TEST(ConfigProviderTest, ItsOwnDirectoriesAreNotRefusedUnderAGroupWritableUmask) {
    test::TempDir conf;
    AppConfig::GetInstance()->SetFerrowSysConfDir(conf.Path());
    // Must be in force before Init, as the mask applies when a directory is created: a requested
    // mode of 0777 becomes 0775, which the group may write.
    test::ScopedUmask umask(002);
    NamedProvider provider;
    provider.Init("common_v2");
    // The parents are listed too, because the configuration directory starts without them and Init
    // has to create them under the same umask.
    for (const char* dir : {"continuous_pipeline_config", "continuous_pipeline_config/common_v2", "instance_config",
                            "instance_config/common_v2"}) {
        SCOPED_TRACE(dir);
        std::string why;
        EXPECT_TRUE(std::filesystem::is_directory(conf.File(dir)));
        EXPECT_FALSE(IsForeignWritablePath(conf.File(dir), why)) << why;
    }
}

} // namespace ferrow
