/*
 * Checks that a file, a bundle folder or bytes in memory give their privileges only when the
 * signature fits the content and its signer leads to a CA in the given store. The fixture makes a
 * test CA, a signer below it and an unrelated CA once for the suite, while the store and the JSON
 * object are new for each test. A test signs something, calls check, which gives 1 or 0, and reads
 * the merged members from object_. Many tests then alter one thing and expect 0.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "commonlibs_test/build_paths.h"
#include "common/privileges.h"
#include "commonlibs_test/child_process.h"
#include "commonlibs_test/temp_folder.h"
#include "pki.h"

namespace fs = std::filesystem;
using commonlibs_test::ChildProcess;

namespace {

std::wstring wide(const std::string &text) { return std::wstring(text.begin(), text.end()); }

// Gives the exit code, or -1 when the program was ended by a signal, so that a crash cannot pass
// for the expected 0.
int run(std::vector<std::string> arguments) {
  ChildProcess child(std::move(arguments));
  int status = child.wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Privileges : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new tampki::Identity(tampki::makeCa("Test CA"));
    // Issued by ca_, which therefore has to exist first.
    signer_ = new tampki::Identity(tampki::issue(*ca_, "Test signer", tampki::Purpose::Signer));
    foreign_ = new tampki::Identity(tampki::makeCa("Foreign CA"));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete signer_;
    delete foreign_;
  }
  void SetUp() override {
    // A fatal failure here skips the test body, which would otherwise build its paths from an
    // empty dir_ and write to places such as /Service.app. TearDown still runs, and jsonValueFree
    // ignores the null object_.
    ASSERT_FALSE(dir_.empty());
    store_ = tampki::storeOf({ca_->certificate});
    object_ = jsonObjectCreate(nullptr);
  }
  void TearDown() override { jsonValueFree(object_); }
  // Without a store the one holding only the test CA is used. Privileges go into object_, which
  // keeps them between calls, so members found after a failed check may stem from an earlier one
  // that passed.
  int check(const std::string &path, X509_STORE *store = nullptr) {
    return ipcGetPathPrivileges(wide(path).c_str(), store ? store : store_.get(), object_, 0);
  }
  // Puts one file into a subfolder, so that a signature covering only the top level would be
  // noticed.
  std::string makeBundle() {
    std::string bundle = dir_ + "/Service.app";
    fs::create_directories(bundle + "/lib");
    tampki::writeFile(bundle + "/bundle.json", std::string(R"({"identifier":"x.test","executable":"service"})"));
    tampki::writeFile(bundle + "/service", std::string("#!/bin/sh\n"));
    tampki::writeFile(bundle + "/lib/data.bin", std::string("\x01\x02\x03", 3));
    return bundle;
  }

  static tampki::Identity *ca_, *signer_, *foreign_;
  // Must stay above dir_, which is initialised from it: members are initialised in the order of
  // their declaration.
  commonlibs_test::TempFolder folder_{"privileges"};
  std::string dir_ = folder_.path();
  std::shared_ptr<X509_STORE> store_;
  JSONValue *object_ = nullptr;
};

tampki::Identity *Privileges::ca_, *Privileges::signer_, *Privileges::foreign_;

const char kServer[] = R"({"server":true,"version":3})";

TEST_F(Privileges, FileSignedByTheToolCarriesItsPrivileges) {
  std::string pki = dir_ + "/pki";
  fs::create_directories(pki);
  ASSERT_EQ(run({TAMPKI_TOOL, "make", pki}), 0);
  std::string file = dir_ + "/service.bin";
  tampki::writeFile(file, std::string("device service bytes"));
  ASSERT_EQ(run({TAMPKI_TOOL, "sign", pki, file, kServer}), 0);

  // The tool made a CA of its own, which store_ does not hold, so the check needs a store built
  // from the tool's ca.pem.
  auto store = tampki::storeOf({tampki::certificateFromPem(tampki::readFile(pki + "/ca.pem"))});
  // Set beforehand so that the merge has to replace 1 by 3 and not merely add members.
  jsonObjectSet(object_, L"version", jsonNumberCreate(1));
  EXPECT_EQ(check(file, store.get()), 1);
  EXPECT_EQ(jsonBooleanDef(jsonObjectGet(object_, L"server"), 0), 1);
  EXPECT_EQ(jsonNumberDef(jsonObjectGet(object_, L"version"), 0), 3);  // replaced

  // An independent verifier accepts the same signature.
  EXPECT_EQ(run({OPENSSL_PROGRAM, "cms", "-verify", "-binary", "-inform", "DER", "-in", file + ".sig", "-content", file,
                 "-CAfile", pki + "/ca.pem", "-out", "/dev/null"}),
            0);
}

TEST_F(Privileges, ChangedByteForeignCaOrMissingSignatureFail) {
  std::string file = dir_ + "/update.iso";
  tampki::writeFile(file, std::string("0123456789"));
  ASSERT_TRUE(tampki::signPath(file, R"({"update.allow":true})", *signer_));
  ASSERT_EQ(check(file), 1);
  EXPECT_EQ(jsonBooleanDef(jsonObjectGet(object_, L"update.allow"), 0), 1);

  auto foreignStore = tampki::storeOf({foreign_->certificate});
  EXPECT_EQ(check(file, foreignStore.get()), 0);
  // Only the last digit changes, from 9 to 8, and the signature file stays. The length is the
  // same, so only a check of the content can notice it.
  tampki::writeFile(file, std::string("0123456788"));
  EXPECT_EQ(check(file), 0);

  std::string unsigned_ = dir_ + "/plain.bin";
  tampki::writeFile(unsigned_, std::string("x"));
  EXPECT_EQ(check(unsigned_), 0);
  // First there was no signature file at all, now there is one that cannot be parsed; both must
  // give 0.
  tampki::writeFile(unsigned_ + ".sig", std::string("not a signature"));
  EXPECT_EQ(check(unsigned_), 0);
  EXPECT_EQ(check(dir_ + "/missing"), 0);
  EXPECT_EQ(ipcGetPathPrivileges(wide(file).c_str(), store_.get(), object_, 1), 0);
  EXPECT_EQ(ipcGetPathPrivileges(nullptr, store_.get(), object_, 0), 0);
}

TEST_F(Privileges, SignerOfAForeignCaFails) {
  tampki::Identity stranger = tampki::issue(*foreign_, "Stranger", tampki::Purpose::Signer);
  std::string file = dir_ + "/a.bin";
  tampki::writeFile(file, std::string("a"));
  // The signature itself fits the file; only the signer's CA is absent from the store.
  ASSERT_TRUE(tampki::signPath(file, kServer, stranger));
  EXPECT_EQ(check(file), 0);
  // A refused signature must not leave any of its privileges in the object.
  EXPECT_EQ(jsonObjectGet(object_, L"server"), nullptr);
}

TEST_F(Privileges, BundleSignatureCoversEveryFile) {
  std::string bundle = makeBundle();
  ASSERT_TRUE(tampki::signPath(bundle, kServer, *signer_));
  EXPECT_EQ(check(bundle), 1);
  EXPECT_EQ(check(bundle + "/"), 1);
  EXPECT_EQ(jsonNumberDef(jsonObjectGet(object_, L"version"), 0), 3);

  for (const char *file : {"bundle.json", "service", "lib/data.bin"}) {
    SCOPED_TRACE(file);
    std::string path = bundle + "/" + file;
    std::string saved = tampki::readFile(path);
    tampki::writeFile(path, saved + "!");
    EXPECT_EQ(check(bundle), 0);
    // With the exact bytes back the old signature holds again, so the result depends on the
    // content and not on the time of writing.
    tampki::writeFile(path, saved);
    EXPECT_EQ(check(bundle), 1);
  }
  // An empty file adds no content, so it is noticed only if the signature also covers which files
  // exist. The rename below tests the same for names, with unchanged bytes.
  tampki::writeFile(bundle + "/lib/extra", std::string());
  EXPECT_EQ(check(bundle), 0);
  fs::remove(bundle + "/lib/extra");
  fs::rename(bundle + "/lib/data.bin", bundle + "/lib/other.bin");
  EXPECT_EQ(check(bundle), 0);
  fs::rename(bundle + "/lib/other.bin", bundle + "/lib/data.bin");
  // Shows that the bundle is whole again, so that the next failure can come only from the symbolic
  // link.
  ASSERT_EQ(check(bundle), 1);
  fs::create_symlink("/etc/hostname", bundle + "/link");
  EXPECT_EQ(check(bundle), 0);
}

TEST_F(Privileges, FolderThatIsNoBundleFails) {
  std::string folder = dir_ + "/plain";
  fs::create_directories(folder);
  tampki::writeFile(folder + "/f", std::string("f"));
  // Signing a folder without bundle.json works; it is the check that refuses it.
  ASSERT_TRUE(tampki::signPath(folder, kServer, *signer_));
  EXPECT_EQ(check(folder), 0);
}

TEST_F(Privileges, BytesAlreadyReadAreChecked) {
  std::string bytes = "image bytes";
  std::vector<unsigned char> signature = tampki::signBytes(bytes, R"({"update.allow":true})", *signer_);
  ASSERT_FALSE(signature.empty());
  EXPECT_EQ(
      ipcGetDataPrivileges(bytes.data(), bytes.size(), signature.data(), signature.size(), store_.get(), object_, 0),
      1);
  EXPECT_EQ(jsonBooleanDef(jsonObjectGet(object_, L"update.allow"), 0), 1);
  // Flips the lowest bit of the first byte, turning 'i' (0x69) into 'h' (0x68), while the
  // signature stays as it was.
  bytes[0] ^= 1;
  EXPECT_EQ(
      ipcGetDataPrivileges(bytes.data(), bytes.size(), signature.data(), signature.size(), store_.get(), nullptr, 0),
      0);
  EXPECT_EQ(ipcGetDataPrivileges(bytes.data(), bytes.size(), nullptr, 0, store_.get(), nullptr, 0), 0);
}

TEST_F(Privileges, PrivilegesThatAreNoObjectFail) {
  std::string file = dir_ + "/b.bin";
  tampki::writeFile(file, std::string("b"));
  // The signer takes any text as privileges, so the signature is good and the check must fail on
  // the text: first valid JSON that is a list, then text that does not parse.
  ASSERT_TRUE(tampki::signPath(file, "[1,2]", *signer_));
  EXPECT_EQ(check(file), 0);
  ASSERT_TRUE(tampki::signPath(file, "{not json", *signer_));
  EXPECT_EQ(check(file), 0);
}

}  // namespace
