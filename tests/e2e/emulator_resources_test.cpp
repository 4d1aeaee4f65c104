// The emulator's records: clusters (streamed creation, lists, status, delete),
// stores with the Django error conventions, jobs one after another on one
// cluster with a workdir that round-trips, and state that survives a restart.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <random>
#include <re2/re2.h>

#include "tests/support/ncp_emulator.h"
#include "tests/support/tempdir.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

// Takes the number from the first "Job N:" in the text, or gives -1 when there is none.
int64_t jobIdIn(const std::string& body) {
  std::string id;
  return RE2::PartialMatch(body, R"(Job (\d+):)", &id) ? std::stoll(id) : -1;
}

// Reads the cluster number out of the generated name and skips the organization number:
// "nimbrel-org-1-clst-7" gives 7. Without such a name the result is -1.
int64_t clusterIdIn(const std::string& body) {
  std::string id;
  return RE2::PartialMatch(body, R"(nimbrel-org-\d+-clst-(\d+))", &id) ? std::stoll(id) : -1;
}

// Posts the same two-node form each time and lets the caller vary the setup command. The answer's
// body is the creation log, from which clusterIdIn reads the new id.
HttpReply createCluster(const EmulatorProcess& emu, const std::string& token, const fs::path& zip,
                        const std::string& setup = "echo ready-to-go") {
  return emu.Upload("/api/v1/cluster/", token,
                    {{"cloud", "aws"}, {"region", "us-west-2"}, {"instance_type", "t2.medium"}, {"setup", setup},
                     {"stores", ""}, {"num_nodes", "2"}, {"short_name", "trainer"}},
                    zip);
}

// Every path below a with its type, permission bits, link target and content.
std::map<std::string, std::string> describeTree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // lstat describes a link itself, where stat would report the file it points to.
    struct stat st{};
    lstat(it->path().c_str(), &st);
    // Keys are relative to the root, so two trees in different places compare equal when their
    // contents do.
    std::string rel = it->path().lexically_relative(root).generic_string();
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. The
    // number is written in decimal, so mode 0755 appears as 493.
    std::string what = std::to_string(st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      what += " link " + fs::read_symlink(it->path()).string();
      // A link is recorded by its target text, and what lies behind it is not listed a second time
      // under the link's path.
      it.disable_recursion_pending();
    } else if (S_ISDIR(st.st_mode)) {
      what += " dir";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Size and hash stand in for the content, which keeps the map small for files of many
      // megabytes and a failed comparison readable. std::hash is consistent within one run of a
      // program, which is enough because both trees are described by the same process.
      what += " file " + std::to_string(content.size()) + " " + std::to_string(std::hash<std::string>{}(content));
    }
    out[rel] = what;
  }
  return out;
}

// Writes reproducible data: the same seed gives the same bytes. Such data hardly compresses, so an
// archive of it stays about as large as its files. Missing parent directories are created.
void writeRandom(const fs::path& p, size_t bytes, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string data(bytes, '\0');
  // Fills whole groups of eight bytes; a remainder stays zero. With 20 bytes, the first 16 are
  // random and the last 4 are zero.
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Follows two clusters through one emulator. The first organization and the first cluster both get
// number 1, which the expected name and the literal ids in the later paths depend on.
TEST(EmulatorClusters, CreateListUpdateStatusAndDelete) {
  TempDir tmp;
  EmulatorProcess emu(tmp.path());
  std::string token = emu.SignupAndLogin("ops@example.com");
  fs::path zip = tmp.path() / "wd.zip";
  WriteZip(zip, {{"requirements.txt", "numpy\n"}});

  HttpReply created = createCluster(emu, token, zip);
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_NE(created.body.find("Creating cluster nimbrel-org-1-clst-1"), std::string::npos) << created.body;
  EXPECT_NE(created.body.find("Instances are up."), std::string::npos);
  // The colon ties the match to a "Job N: " output line; the text of the setup command, "echo
  // ready-to-go", would not match.
  EXPECT_NE(created.body.find(": ready-to-go"), std::string::npos);
  EXPECT_NE(created.body.find("Job finished (status: SUCCEEDED)"), std::string::npos);
  int64_t id = clusterIdIn(created.body);
  // Fatal on a mismatch, because the requests below address this cluster as 1.
  ASSERT_EQ(id, 1);

  auto mine = emu.Call("GET", "/api/v1/users/clusters/", "", token).Json();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["id"], id);
  EXPECT_EQ(mine[0]["status"], "READY");
  EXPECT_EQ(mine[0]["short_name"], "trainer");
  EXPECT_EQ(mine[0]["num_nodes"], 2);
  EXPECT_EQ(mine[0]["instance_type"], "t2.medium");
  EXPECT_TRUE(mine[0]["deleted_at"].is_null());

  // A failing setup leaves a FAILED cluster; bad forms get field errors.
  HttpReply broken = createCluster(emu, token, zip, "exit 2");
  // The failure is looked for in the streamed text. The record it leaves is cluster 2, which the
  // organization list further down shows as FAILED.
  EXPECT_NE(broken.body.find("FAILED_SETUP"), std::string::npos) << broken.body;
  // Several fields are wrong at once, and one answer has to name the four checked below. No record
  // may come of it: the organization list later holds two clusters, not three.
  HttpReply refused = emu.Upload("/api/v1/cluster/", token,
                                 {{"cloud", "oracle"}, {"region", "x"}, {"instance_type", "y"}, {"num_nodes", "0"},
                                  {"short_name", std::string(25, 'n')}, {"stores", "no-such-store"}},
                                 zip);
  EXPECT_EQ(refused.status, 400);
  for (const char* field : {"cloud", "num_nodes", "short_name", "stores"}) {
    EXPECT_TRUE(refused.Json()[field].is_array()) << field << " in " << refused.body;
  }

  HttpReply status = emu.Call("PATCH", "/api/v1/clusters/1/status/", nlohmann::json{{"status", "PENDING"}}, token);
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.Json()["status"], "PENDING");
  // An empty status is a bad form and gives 400, while an unknown cluster id gives 404.
  EXPECT_EQ(emu.Call("PATCH", "/api/v1/clusters/1/status/", nlohmann::json{{"status", ""}}, token).status, 400);
  EXPECT_EQ(emu.Call("PATCH", "/api/v1/clusters/99/status/", nlohmann::json{{"status", "READY"}}, token).status, 404);

  // Someone else's cluster is not found; deleting keeps the record as DELETED.
  std::string other = emu.SignupAndLogin("other@example.com");
  EXPECT_EQ(emu.Call("DELETE", "/api/v1/cluster/1/", "null\n", other).status, 404);
  HttpReply deleted = emu.Call("DELETE", "/api/v1/cluster/1/", "null\n", token);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  // The record still exists after the first delete, so a second one is answered with 400 and not
  // with 404.
  EXPECT_EQ(emu.Call("DELETE", "/api/v1/cluster/1/", "null\n", token).status, 400);
  auto all = emu.Call("GET", "/api/v1/clusters/org?include_deleted=true", "", token).Json();
  auto live = emu.Call("GET", "/api/v1/clusters/org?include_deleted=false", "", token).Json();
  // Cluster 1 is deleted and cluster 2 failed its setup, so the full list has two entries and the
  // live list one. Indexing with 0 relies on the older cluster coming first.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["status"], "DELETED");
  EXPECT_FALSE(all[0]["deleted_at"].is_null());
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["status"], "FAILED");
  // A run on a deleted cluster is refused with the job form's error member.
  HttpReply run = emu.Upload("/api/v1/run/", token, {{"run", "true"}, {"cluster_id", "1"}}, zip);
  EXPECT_EQ(run.status, 409);
  EXPECT_TRUE(run.Json()["error"].is_string()) << run.body;
}

// Errors about a form are arrays of messages under the field's name, while a store that cannot be
// found is reported as a plain string under "detail".
TEST(EmulatorStores, FollowTheDjangoErrorConventions) {
  TempDir tmp;
  EmulatorProcess emu(tmp.path());
  std::string token = emu.SignupAndLogin("data@example.com");

  HttpReply noUrl = emu.Call("POST", "/api/v1/store/", nlohmann::json{{"name", "in"}}, token);
  EXPECT_EQ(noUrl.status, 400);
  // The wording is compared exactly, since clients may show it to the user as it is.
  EXPECT_EQ(noUrl.Json()["url"][0], "This field is required.") << noUrl.body;
  EXPECT_EQ(emu.Call("POST", "/api/v1/store/", nlohmann::json{{"url", "ftp://x/y"}}, token).Json()["url"].size(), 1u);
  HttpReply keyOnly = emu.Call("POST", "/api/v1/store/",
                               nlohmann::json{{"url", "s3://bucket"}, {"aws_access_key_id", "AKIA1"}}, token);
  // A key id without its secret is reported under the member that is missing, not under the one
  // that was sent.
  EXPECT_TRUE(keyOnly.Json()["aws_secret_access_key"].is_array()) << keyOnly.body;

  nlohmann::json request = {{"name", "in"},
                            {"url", "s3://inputs/data"},
                            {"aws_access_key_id", "AKIA1"},
                            {"aws_secret_access_key", "very-secret"}};
  HttpReply created = emu.Call("POST", "/api/v1/store/", request, token);
  ASSERT_LT(created.status, 300) << created.body;
  EXPECT_EQ(created.Json()["aws_access_key_id"], "AKIA1");
  // Searching the whole body shows that the secret is not echoed under any member name.
  EXPECT_EQ(created.body.find("very-secret"), std::string::npos);
  // The identical request is sent again, so the name is already taken and the error belongs to
  // "name".
  HttpReply dup = emu.Call("POST", "/api/v1/store/", request, token);
  EXPECT_EQ(dup.status, 400);
  EXPECT_TRUE(dup.Json()["name"].is_array()) << dup.body;
  // Without a name, the store is named after its container.
  HttpReply unnamed = emu.Call(
      "POST", "/api/v1/store/", nlohmann::json{{"url", "https://acct.blob.core.windows.net/results/run1"}}, token);
  // The container is the first part of the URL's path, so neither the account in the host name nor
  // the "run1" below it is used.
  EXPECT_EQ(unnamed.Json()["name"], "results") << unnamed.body;

  HttpReply list = emu.Call("GET", "/api/v1/store/", "null\n", token);
  ASSERT_EQ(list.status, 200);
  // One named and one unnamed store were accepted; the refused requests before them must have left
  // nothing behind.
  ASSERT_EQ(list.Json()["stores"].size(), 2u);
  EXPECT_EQ(list.Json()["stores"][0]["name"], "in");

  HttpReply patched = emu.Call("PATCH", "/api/v1/store/?name=in", nlohmann::json{{"is_global", true}}, token);
  EXPECT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.Json()["is_global"], true);
  // A PATCH changes the members it is sent: the URL was not part of the request and must still be
  // there.
  EXPECT_EQ(patched.Json()["url"], "s3://inputs/data");
  HttpReply missing = emu.Call("PATCH", "/api/v1/store/?name=nope", nlohmann::json::object(), token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.Json()["detail"].is_string());

  EXPECT_LT(emu.Call("DELETE", "/api/v1/store/?name=in", "null\n", token).status, 300);
  // Unlike a cluster, a deleted store leaves no record to find, so the second delete gives 404.
  EXPECT_EQ(emu.Call("DELETE", "/api/v1/store/?name=in", "null\n", token).status, 404);
  EXPECT_EQ(emu.Call("GET", "/api/v1/store/", "", "").status, 401);
}

// Sends the same archive twice to one cluster and compares the second job's directory with the
// original. The scratch directories have to be kept, or there would be nothing to compare once the
// job is over.
TEST(EmulatorJobs, TwoJobsRunOneAfterAnotherAndTheWorkdirRoundTrips) {
  TempDir tmp;
  EmulatorProcess emu(tmp.path(), {"--keep-scratch"});
  std::string token = emu.SignupAndLogin("twice@example.com");
  fs::path wd = tmp.path() / "wd";
  writeRandom(wd / "data" / "weights.bin", 3 << 20, 1);
  tmp.Write("wd/train.sh", "echo training on $(wc -c < data/weights.bin) bytes\n");
  // The job starts the script as ./train.sh, so it can succeed only if the execute bit survives
  // packing and unpacking.
  fs::permissions(wd / "train.sh", fs::perms(0755));
  tmp.Write("wd/deep/er/notes.txt", "hello\n");
  // An empty file, an empty directory and links are easily lost in an archive. The link deep/up
  // climbs out of its own directory but still ends inside the workdir, at train.sh, so it has to
  // be accepted.
  tmp.Write("wd/empty", "");
  fs::create_directory(wd / "emptydir");
  fs::create_symlink("data/weights.bin", wd / "latest");
  fs::create_symlink("../train.sh", wd / "deep" / "up");
  fs::path zip = tmp.path() / "wd.zip";
  ZipDirectory(wd, zip);

  HttpReply cluster = createCluster(emu, token, zip, "");
  ASSERT_EQ(cluster.status, 200) << cluster.body;
  std::string id = std::to_string(clusterIdIn(cluster.body));
  std::vector<int64_t> jobs;
  for (int i = 0; i < 2; ++i) {
    HttpReply r = emu.Upload("/api/v1/run/", token, {{"run", "./train.sh"}, {"cluster_id", id}}, zip);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("Running on cluster nimbrel-org-1-clst-" + id), std::string::npos) << r.body;
    // The size is counted by the job itself: 3 << 20 is 3145728 bytes, so the whole file was there
    // when the script ran.
    EXPECT_NE(r.body.find(": training on 3145728 bytes"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("Job finished (status: SUCCEEDED)"), std::string::npos) << r.body;
    // Looking from "Job submitted" onwards passes over any earlier "Job N:" text. If the phrase is
    // missing, substr throws and the test fails here.
    jobs.push_back(jobIdIn(r.body.substr(r.body.find("Job submitted"))));
  }
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_NE(jobs[0], jobs[1]);
  auto cl = emu.Call("GET", "/api/v1/users/clusters/", "", token).Json();
  EXPECT_EQ(cl[0]["status"], "READY");
  auto details = emu.Call("GET", "/api/v1/users/jobs/" + std::to_string(jobs[1]) + "/", "", token).Json();
  EXPECT_EQ(details["cluster_id"], std::stoll(id));
  // The script prints but writes no file, so the directory after the run must still match the
  // source in names, modes, links and contents.
  EXPECT_EQ(describeTree(details["scratch_dir"].get<std::string>()), describeTree(wd));
}

// Uploads about 200 MiB in four files along with 200 small ones. No cluster id is sent, so the run
// does not depend on a cluster made beforehand.
TEST(EmulatorJobs, LargeWorkdirRoundTrips) {
  TempDir tmp;
  EmulatorProcess emu(tmp.path(), {"--keep-scratch"});
  std::string token = emu.SignupAndLogin("big@example.com");
  fs::path wd = tmp.path() / "wd";
  // Each file has its own seed, 10 to 13, so parts swapped or repeated on the way would show up in
  // the comparison.
  for (int i = 0; i < 4; ++i) writeRandom(wd / "arrays" / ("part" + std::to_string(i) + ".bin"), 50 << 20, 10 + i);
  for (int i = 0; i < 200; ++i) tmp.Write("wd/src/mod" + std::to_string(i) + ".py", "x = " + std::to_string(i) + "\n");
  fs::path zip = tmp.path() / "wd.zip";
  // Random bytes would not shrink, so compressing them would cost time for nothing.
  ZipDirectory(wd, zip, /*compress=*/false);

  HttpReply r = emu.Upload("/api/v1/run/", token, {{"run", "du -sb arrays"}}, zip);
  ASSERT_EQ(r.status, 200) << r.body << r.error;
  EXPECT_NE(r.body.find("Job finished (status: SUCCEEDED)"), std::string::npos) << r.body;
  // Four large files and 200 modules make 204.
  EXPECT_NE(r.body.find("204 files"), std::string::npos) << r.body;
  auto details = emu.Call("GET", "/api/v1/users/jobs/" + std::to_string(jobIdIn(r.body)) + "/", "", token).Json();
  EXPECT_EQ(describeTree(details["scratch_dir"].get<std::string>()), describeTree(wd));
}

TEST(EmulatorState, SurvivesARestartWithoutKeepingSecretsInTheClear) {
  TempDir tmp;
  fs::path stateFile = tmp.path() / "state.json";
  std::string refresh;
  {
    // The inner block ends this emulator before the second one is started on the same directory
    // and state file.
    EmulatorProcess emu(tmp.path(), {"--state-file", stateFile.string()});
    std::string token = emu.SignupAndLogin("keep@example.com", "Keep-Me-Secret-1");
    HttpReply login = emu.Call("POST", "/api/v1/login/",
                               nlohmann::json{{"email", "keep@example.com"}, {"password", "Keep-Me-Secret-1"}});
    // Kept outside the block, both to search the state file for it and to revoke it after the
    // restart.
    refresh = login.Json()["refreshToken"];
    ASSERT_LT(emu.Call("POST", "/api/v1/store/",
                       nlohmann::json{{"name", "kept"}, {"url", "s3://kept"}, {"aws_access_key_id", "AK"},
                                      {"aws_secret_access_key", "store-secret"}},
                       token)
                  .status,
              300);
    fs::path zip = tmp.path() / "wd.zip";
    WriteZip(zip, {{"a.txt", "a"}});
    ASSERT_EQ(createCluster(emu, token, zip).status, 200);
    // The process must have exited before its state file is read below.
    EXPECT_EQ(emu.Stop(), 0);
  }
  std::ifstream in(stateFile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The password, the store's secret and the refresh token must not appear in the file as they
  // were typed or issued.
  EXPECT_EQ(text.find("Keep-Me-Secret-1"), std::string::npos);
  EXPECT_EQ(text.find("store-secret"), std::string::npos);
  EXPECT_EQ(text.find(refresh), std::string::npos);
  // Compares the complete permission set: read and write for the owner and nothing for anyone
  // else, which is mode 0600.
  EXPECT_EQ(fs::status(stateFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  EmulatorProcess again(tmp.path(), {"--state-file", stateFile.string()});
  HttpReply login = again.Call("POST", "/api/v1/login/",
                               nlohmann::json{{"email", "keep@example.com"}, {"password", "Keep-Me-Secret-1"}});
  // The old password must still be accepted although the file does not contain it as text.
  ASSERT_EQ(login.status, 200) << login.body << again.Log();
  std::string token = login.Json()["accessToken"];
  auto stores = again.Call("GET", "/api/v1/store/", "", token).Json()["stores"];
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0]["name"], "kept");
  auto clusters = again.Call("GET", "/api/v1/users/clusters/", "", token).Json();
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0]["status"], "READY");
  auto jobs = again.Call("GET", "/api/v1/users/jobs/", "", token).Json();
  // No run was posted; the single job is the setup command that ran when the cluster was created.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["status"], "SUCCEEDED");
  // The refresh token from before the restart can still be revoked.
  EXPECT_EQ(again.Call("POST", "/api/v1/revoke-refresh-token/", nlohmann::json{{"refreshToken", refresh}}).status, 200);
}

}  // namespace
}  // namespace nimbrel::testing
