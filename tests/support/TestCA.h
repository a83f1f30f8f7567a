// Test fixture: throwaway certificate authorities made at test time with the
// OpenSSL API into a fresh temporary directory, removed again by the
// destructor. Build and query it from one thread; the files may be read by
// any thread or child process while the object lives.
#pragma once

#include <string>

class TestCA {
 public:
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // False when any key, certificate or file could not be made.
  bool IsReady() const { return m_ready; }
  const std::string& Dir() const { return m_dir; }

  // The trusted CA certificate (PEM).
  std::string CAFile() const { return m_dir + "/ca.pem"; }
  // Server certificate for DNS name "localhost" and IP 127.0.0.1, issued by
  // the trusted CA.
  std::string ServerCert() const { return m_dir + "/server.pem"; }
  std::string ServerKey() const { return m_dir + "/server.key"; }
  // Issued by the trusted CA, but only for "wrong.example".
  std::string WrongNameCert() const { return m_dir + "/wrongname.pem"; }
  std::string WrongNameKey() const { return m_dir + "/wrongname.key"; }
  // Issued by the trusted CA for IP 127.0.0.1 only: "localhost" does not
  // match it.
  std::string AddressOnlyCert() const { return m_dir + "/addressonly.pem"; }
  std::string AddressOnlyKey() const { return m_dir + "/addressonly.key"; }
  // A second CA that issued none of the certificates above.
  std::string OtherCAFile() const { return m_dir + "/otherca.pem"; }

 private:
  bool Make();

  std::string m_dir;
  bool m_ready = false;
};
