// `job download` against real storage emulators on 127.0.0.1: s3rver for
// listing, paging and download; moto for signatures and session tokens;
// azurite for Azure Blob Storage with a bearer token from a stand-in identity
// endpoint. Moto and azurite also serve the behaviours that protect the
// user's disk: only the job's own files, nothing written outside the
// destination, and no partial file when the server drops the connection.
// A test skips with the reason when its emulator cannot start.

#include <memory>

#include "lib/http/http.h"
#include "pkg/objstore/objstore.h"
#include "tests/e2e/job_download_support.h"
#include "tests/support/peers.h"
#include "tests/support/scoped_env.h"

namespace nimbrel::testing::jobtest {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Nested outputs of job 12 (one large enough to be cut in the middle), a
// neighbour job 120 whose keys share the prefix "12", and another job.
std::map<std::string, std::string> Outputs() {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  return {{"12/model.json", "{\"slope\": 2}"},
          {"12/metrics/history.csv", "epoch,loss\n1,0.5\n"},
          {"12/deep/a/b/c/d.txt", "deep"},
          {"12/weights.bin", big},
          {"12/space name+plus=eq.txt", "odd name"},
          {"120/not-mine.txt", "job 120"},
          {"1/other.txt", "job 1"}};
}

std::map<std::string, std::string> Job12(const std::map<std::string, std::string>& all) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : all) {
    if (k.starts_with("12/")) out[k] = v;
  }
  return out;
}

// Files below root, each large content shown by its size and a hash so that
// a failure message stays readable.
std::map<std::string, std::string> Shown(const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> out;
  for (const auto& [path, content] : files) {
    out[path] = content.size() <= 64 ? content
                                     : fmt::format("<{} bytes, hash {:x}>", content.size(), std::hash<std::string>{}(content));
  }
  return out;
}

// Every file below root whose name is `name`, wherever it is.
std::vector<std::string> FilesNamed(const fs::path& root, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [path, content] : Files(root)) {
    if (fs::path(path).filename() == name) out.push_back(path);
  }
  return out;
}

void WriteAWSConfig(Sandbox& sb, const std::string& token, const std::string& key, const std::string& secret,
                    const std::string& session) {
  sb.WriteConfig(json{{"access_token", token},
                      {"aws_access_key_id", key},
                      {"aws_secret_access_key", secret},
                      {"aws_session_token", session},
                      {"expiration", "2200-01-01T00:00:00Z"}}
                     .dump());
}

constexpr const char* kTenant = "72f988bf-86f1-41af-91ab-2d7cd011db47";
constexpr const char* kClientSecret = "Qx8Q~azure-client-secret-value-0123";
constexpr const char* kAccount = "devstoreaccount1";

// ---- s3rver: listing in small pages, download --------------------------------

TEST_F(DownloadTest, S3rverListsInPagesAndDownloadsWhole) {
  std::string why;
  auto peer = StartS3rver(&why);
  if (!peer) GTEST_SKIP() << why;
  std::string endpoint = fmt::format("http://127.0.0.1:{}", peer->Port());
  auto objects = Outputs();
  ASSERT_EQ(S3Call("PUT", endpoint + "/nimbrel-org-1-clst-7", "", "S3RVER", "S3RVER"), 200) << peer->Log();
  for (const auto& [k, v] : objects) {
    ASSERT_EQ(S3Call("PUT", endpoint + "/nimbrel-org-1-clst-7/" + objstore::EncodeKeyPath(k), v, "S3RVER", "S3RVER"),
              200)
        << k;
  }
  WriteAWSConfig(sb, token, "S3RVER", "S3RVER", kSessionToken);
  JobOnS3("12", "nimbrel-org-1-clst-7", endpoint);
  for (const char* parallel : {"1", "8"}) {
    fs::remove_all(Dest());
    RunResult r = sb.Run("job", "download", "12", "--page-size", "2", "--parallel", parallel);
    ASSERT_EQ(r.exitCode, 0) << r << peer->Log();
    EXPECT_EQ(Shown(Files(Dest())), Shown(Job12(objects))) << "parallel " << parallel;
    // Five keys in pages of two: the listing went through three pages.
    std::string out = Normalize(r.out);
    EXPECT_THAT(out, AllOf(HasSubstr("DEBUG: S3 page contains 2 objects\n"), HasSubstr("DEBUG: S3 page contains 1 objects\n")));
    EXPECT_THAT(out, HasSubstr("DEBUG: S3 bucket scan complete. Downloaded (5) total objects: ["));
  }
}

// ---- moto: signatures and session tokens ------------------------------------

TEST_F(DownloadTest, MotoChecksTheSignatureAndTheSessionToken) {
  std::string why;
  auto peer = StartMoto(5, &why);
  if (!peer) GTEST_SKIP() << why;
  std::string endpoint = fmt::format("http://127.0.0.1:{}", peer->Port());
  MotoAccount s = SetUpMotoAccount(endpoint, &why);
  ASSERT_FALSE(s.userKey.empty()) << why << peer->Log();
  ASSERT_EQ(S3Call("PUT", endpoint + "/outs", "", s.userKey, s.userSecret), 200) << peer->Log();
  ASSERT_EQ(S3Call("PUT", endpoint + "/outs/12/model.json", "{}", s.userKey, s.userSecret), 200);
  JobOnS3("12", "outs", endpoint);

  WriteAWSConfig(sb, token, s.key, s.secret, s.sessionToken);
  RunResult ok = sb.Run("job", "download", "12");
  ASSERT_EQ(ok.exitCode, 0) << ok << peer->Log();
  EXPECT_EQ(Files(Dest()), (std::map<std::string, std::string>{{"12/model.json", "{}"}}));

  struct Case {
    std::string name, secret, session, reason;
  };
  for (const Case& c : std::vector<Case>{
           {"wrong secret", s.secret + "x", s.sessionToken,
            ": SignatureDoesNotMatch: The request signature we calculated does not match the signature you provided."},
           {"unknown session token", s.secret, s.sessionToken + "x", ": InvalidToken: The provided token is malformed"},
           {"no session token", s.secret, "", ": InvalidAccessKeyId: The AWS Access Key Id you provided does not exist"},
       }) {
    WriteAWSConfig(sb, token, s.key, c.secret, c.session);
    RunResult bad = sb.Run("job", "download", "12", "--destination", "other");
    EXPECT_EQ(bad.exitCode, 1) << c.name << bad;
    EXPECT_THAT(Normalize(bad.err), AllOf(HasSubstr("ERROR: Failed to get bucket location: GET \"" + endpoint +
                                                    "/outs/?location=\": "),
                                          HasSubstr(c.reason)))
        << c.name;
    EXPECT_THAT(bad.out + bad.err, AllOf(Not(HasSubstr(s.secret)), Not(HasSubstr(s.sessionToken)))) << c.name;
    EXPECT_FALSE(fs::exists(sb.work() / "other" / "12")) << c.name;
  }
}

// ---- moto and azurite: what reaches the disk --------------------------------

enum class Store { Moto, Azurite };

std::string StoreName(const ::testing::TestParamInfo<Store>& info) {
  return info.param == Store::Moto ? "Moto" : "Azurite";
}

class PeerDownload : public DownloadTest, public ::testing::WithParamInterface<Store> {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    std::string why;
    if (GetParam() == Store::Moto) {
      peer = StartMoto(5, &why);
      if (!peer) GTEST_SKIP() << why;
      endpoint = fmt::format("http://127.0.0.1:{}", peer->Port());
      moto = SetUpMotoAccount(endpoint, &why);
      ASSERT_FALSE(moto.userKey.empty()) << why << peer->Log();
      ASSERT_EQ(S3Call("PUT", endpoint + "/outs", "", moto.userKey, moto.userSecret), 200) << peer->Log();
      WriteAWSConfig(sb, token, moto.key, moto.secret, moto.sessionToken);
    } else {
      peer = StartAzurite(&why);
      if (!peer) GTEST_SKIP() << why;
      // The test's own requests and the command trust the test CA.
      env.Set("SSL_CERT_FILE", FakeNCP::CAFile()).Unset("SSL_CERT_DIR");
      sb.env["SSL_CERT_FILE"] = FakeNCP::CAFile();
      endpoint = fmt::format("https://127.0.0.1:{}/{}", peer->Port(), kAccount);
      bearer = AzureTestToken(kTenant);
      ASSERT_EQ(AzureCall("PUT", endpoint + "/outs?restype=container", ""), 201) << peer->Log();
      // The control plane hands out the service principal; the identity
      // endpoint stand-in checks its secret and answers with a token.
      ncp.Handle("GET", "/api/v1/get-azure-credential/", [this](const RecordedRequest&) {
        return Reply::JSON(200, {{"azureTenantId", kTenant},
                                 {"azureClientId", "client-1"},
                                 {"azureClientSecret", handedOutSecret},
                                 {"azureSubscriptionId", "sub-1"}});
      });
      ncp.Handle("POST", std::string("/") + kTenant + "/oauth2/v2.0/token", [this](const RecordedRequest& r) {
        if (r.body.find("client_secret=" + http::QueryEscape(kClientSecret)) == std::string::npos)
          return Reply::JSON(401, {{"error", "invalid_client"},
                                   {"error_description", "AADSTS7000215: Invalid client secret provided."}});
        return Reply::JSON(200, {{"token_type", "Bearer"}, {"expires_in", 3599}, {"access_token", bearer}});
      });
      sb.env["AZURE_AUTHORITY_HOST"] = ncp.URL();
    }
  }

  // Stores the objects under their keys.
  void Put(const std::map<std::string, std::string>& objects) {
    for (const auto& [k, v] : objects) {
      std::string url = endpoint + "/outs/" + objstore::EncodeKeyPath(k);
      if (GetParam() == Store::Moto) {
        ASSERT_EQ(S3Call("PUT", url, v, moto.userKey, moto.userSecret), 200) << k << peer->Log();
      } else {
        ASSERT_EQ(AzureCall("PUT", url, v), 201) << k << peer->Log();
      }
    }
  }

  // Job 12's details send the command to the peer through `port`: the peer's
  // own, or a relay's in front of it.
  void PointJobAt(int port) {
    if (GetParam() == Store::Moto) {
      JobOnS3("12", "outs", fmt::format("http://127.0.0.1:{}", port));
    } else {
      ncp.Always("GET", "/api/v1/users/jobs/12/",
                 Reply::JSON(200, {{"cloud", "azure"}, {"azure_storage_account", kAccount}, {"bucket_name", "outs"}}));
      sb.env["NIMBREL_AZURE_BLOB_ENDPOINT"] = fmt::format("https://127.0.0.1:{}/{{account}}", port);
    }
  }

  int AzureCall(const std::string& method, const std::string& url, const std::string& body) {
    http::Request req;
    req.method = method;
    req.url = url;
    req.body = body;
    req.headers.Set("Authorization", "Bearer " + bearer);
    req.headers.Set("x-ms-version", "2021-08-06");
    if (url.find("restype=container") == std::string::npos) req.headers.Set("x-ms-blob-type", "BlockBlob");
    auto res = http::Do(req);
    if (!res) ADD_FAILURE() << res.error();
    return res ? res->status : 0;
  }

  // What `job download 12` must fetch of `all`: on S3 only job 12's keys
  // (the bucket holds every job's files); on Azure the whole container,
  // which is the job's own.
  std::map<std::string, std::string> Expected(const std::map<std::string, std::string>& all) const {
    return GetParam() == Store::Moto ? Job12(all) : all;
  }

  // What the per-object failure line starts with.
  std::string DownloadFailed(const std::string& key) const {
    return GetParam() == Store::Moto ? "ERROR: Failed to download " + key + ": GET \""
                                     : "ERROR: Failed to download blob " + key + ": GET \"";
  }

  ScopedEnv env;
  std::unique_ptr<PeerProcess> peer;
  std::string endpoint;
  MotoAccount moto;
  // The client secret the control plane hands out.
  std::string handedOutSecret = kClientSecret;
  std::string bearer;
};

INSTANTIATE_TEST_SUITE_P(Stores, PeerDownload, ::testing::Values(Store::Moto, Store::Azurite), StoreName);

// Nested outputs arrive whole (on S3 job 120's and job 1's files never do;
// on Azure the container is the job's and all of it arrives); a key that
// climbs out of the destination is refused with a warning naming it and
// nothing lands outside the destination, while the rest still arrives.
TEST_P(PeerDownload, OnlyTheJobsOwnFilesLandInsideTheDestination) {
  auto objects = Outputs();
  Put(objects);
  ASSERT_FALSE(HasFailure());
  PointJobAt(peer->Port());
  RunResult r = sb.Run("job", "download", "12", "--page-size", "2");
  ASSERT_EQ(r.exitCode, 0) << r << peer->Log();
  EXPECT_EQ(Shown(Files(Dest())), Shown(Expected(objects)));
  EXPECT_THAT(r.out + r.err, AllOf(Not(HasSubstr(GetParam() == Store::Moto ? moto.secret : kClientSecret)),
                                   Not(HasSubstr(kClientSecret))));

  Put({{"12/../../x", "escaped"}});
  ASSERT_FALSE(HasFailure());
  RunResult hostile = sb.Run("job", "download", "12", "--destination", "inner/out");
  EXPECT_EQ(hostile.exitCode, 1) << hostile;
  EXPECT_THAT(Normalize(hostile.err),
              AllOf(HasSubstr("WARNING: Skipping 12/../../x: its path would lead outside the destination directory "
                              "inner/out (req:ID)\n"),
                    HasSubstr(fmt::format("ERROR: 1 of {} objects were not downloaded (req:ID)\n",
                                          Expected(objects).size() + 1))));
  EXPECT_EQ(Shown(Files(sb.work() / "inner" / "out")), Shown(Expected(objects)));
  EXPECT_THAT(FilesNamed(sb.root(), "x"), ::testing::IsEmpty());
}

// The server drops the connection in the middle of the large file: no
// partial file under its name, no temporary file left, the earlier good copy
// kept, the other files complete, exit 1.
TEST_P(PeerDownload, ADroppedConnectionLeavesNoPartialFile) {
  auto objects = Outputs();
  Put(objects);
  ASSERT_FALSE(HasFailure());
  // Every other answer is far smaller than 1 MiB; the 3 MiB file is cut.
  CuttingProxy relay(peer->Port(), 1 << 20);
  PointJobAt(relay.Port());
  fs::create_directories(Dest() / "12");
  std::ofstream(Dest() / "12" / "weights.bin") << "the good copy";

  RunResult r = sb.Run("job", "download", "12", "--parallel", "3");
  EXPECT_EQ(r.exitCode, 1) << r << peer->Log();
  EXPECT_GE(relay.Cuts(), 1);
  auto expected = Expected(objects);
  expected["12/weights.bin"] = "the good copy";
  EXPECT_EQ(Shown(Files(Dest())), Shown(expected));
  std::string err = Normalize(r.err);
  EXPECT_THAT(err, AllOf(HasSubstr(DownloadFailed("12/weights.bin")),
                         HasSubstr(fmt::format("ERROR: 1 of {} objects were not downloaded (req:ID)\n",
                                               expected.size()))));
}

// ---- azurite: tokens and the whole container ---------------------------------

class AzurePeer : public PeerDownload {};

INSTANTIATE_TEST_SUITE_P(Stores, AzurePeer, ::testing::Values(Store::Azurite), StoreName);

// The container is the job's: blobs named after no job arrive too, each at
// destination/<blob name> (no job-id folder added), byte for byte; a name
// that climbs out of the destination is refused and the rest still arrive.
TEST_P(AzurePeer, EveryBlobOfTheContainerLandsUnderItsOwnName) {
  std::string big(1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 40503u) >> 7);
  std::map<std::string, std::string> blobs{{"a/b/c.txt", "deep blob"}, {"model.bin", big}, {"7/other.txt", "seven"}};
  Put(blobs);
  ASSERT_FALSE(HasFailure());
  PointJobAt(peer->Port());
  for (const char* parallel : {"1", "8"}) {
    fs::remove_all(Dest());
    RunResult r = sb.Run("job", "download", "12", "--page-size", "1", "--parallel", parallel);
    ASSERT_EQ(r.exitCode, 0) << r << peer->Log();
    EXPECT_EQ(Files(Dest()), blobs) << "parallel " << parallel;
    EXPECT_THAT(Normalize(r.out),
                HasSubstr("INFO: Received 3 objects from Azure storage to local directory 'nimbrel_output'.\n"));
  }

  Put({{"a/../../escaped.txt", "outside"}});
  ASSERT_FALSE(HasFailure());
  fs::remove_all(Dest());
  RunResult hostile = sb.Run("job", "download", "12");
  EXPECT_EQ(hostile.exitCode, 1) << hostile;
  EXPECT_THAT(Normalize(hostile.err),
              AllOf(HasSubstr("WARNING: Skipping a/../../escaped.txt: its path would lead outside the destination "
                              "directory nimbrel_output (req:ID)\n"),
                    HasSubstr("ERROR: 1 of 4 objects were not downloaded (req:ID)\n")));
  EXPECT_EQ(Files(Dest()), blobs);
  EXPECT_THAT(FilesNamed(sb.root(), "escaped.txt"), ::testing::IsEmpty());
}

// A wrong client secret is refused by the identity endpoint in its words, the
// secret shown only masked; a token the storage service does not accept is
// refused by it in its words.
TEST_P(AzurePeer, RefusedCredentialsAreNamed) {
  Put({{"12/model.json", "{}"}});
  ASSERT_FALSE(HasFailure());
  PointJobAt(peer->Port());

  handedOutSecret = "wrong-secret-value-0000";
  RunResult bad = sb.Run("job", "download", "12");
  EXPECT_EQ(bad.exitCode, 1) << bad;
  EXPECT_THAT(Normalize(bad.err), HasSubstr("ERROR: Failed to list blobs: POST \"" + ncp.URL() + "/" + kTenant +
                                            "/oauth2/v2.0/token\": 401 Unauthorized: invalid_client: AADSTS7000215: "
                                            "Invalid client secret provided. (req:ID)\n"));
  EXPECT_THAT(Normalize(bad.out), HasSubstr("DEBUG: Azure credentials used for failed request:\n"));
  EXPECT_THAT(Normalize(bad.out), HasSubstr("DEBUG:   AZURE_CLIENT_SECRET: " + std::string(23, '*') + "\n"));
  EXPECT_THAT(bad.out + bad.err, Not(HasSubstr("wrong-secret-value-0000")));

  // The identity endpoint hands out a token for another audience.
  handedOutSecret = kClientSecret;
  std::string other = bearer;
  bearer = AzureTestToken(kTenant, "https://management.azure.com");
  RunResult refused = sb.Run("job", "download", "12");
  bearer = other;
  EXPECT_EQ(refused.exitCode, 1) << refused;
  EXPECT_THAT(Normalize(refused.err),
              HasSubstr("ERROR: Failed to list blobs: GET \"" + endpoint + "/outs?restype=container&comp=list\": "));
  EXPECT_THAT(Normalize(refused.err), HasSubstr("AuthenticationFailed"));
  EXPECT_FALSE(fs::exists(Dest() / "12"));
}

}  // namespace
}  // namespace nimbrel::testing::jobtest
