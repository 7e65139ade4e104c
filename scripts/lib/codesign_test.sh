# shellcheck shell=bash
# Throwaway Authenticode material for tests, shared by the code-signing suite and the scripts: a
# test certificate authority, a code-signing certificate it issued (as a password-protected
# PKCS#12 file) and a time-stamping certificate, plus an RFC 3161 time-stamp server on
# 127.0.0.1 that signs with it. Nothing here is fit to sign what artists download.

CODESIGN_TEST_LIB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# Writes into <folder>: ca.pem (the test CA, to trust with osslsigncode verify -CAfile and
# -TSA-CAfile), code_signing.p12 (the code-signing key and certificate with the CA, protected by
# <password>, which may be empty), and tsa.pem, tsa.key, tsa.cnf and tsa_serial for the
# time-stamp server. The password reaches openssl through its environment, not its command line.
make_test_code_signing_certificate() {
  local folder="$1" password="$2"
  mkdir -p "$folder"
  (
    set -e
    cd "$folder"
    openssl req -x509 -new -newkey rsa:2048 -nodes -sha256 -days 30 -keyout ca.key -out ca.pem \
      -subj "/CN=Tilvo Test Code Signing CA" \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    _codesign_test_leaf code_signing "Tilvo Test Code Signing" \
      "extendedKeyUsage=codeSigning" "keyUsage=critical,digitalSignature"
    # A time-stamping certificate must carry this one purpose, marked critical (RFC 3161 2.3).
    _codesign_test_leaf tsa "Tilvo Test Time Stamps" \
      "extendedKeyUsage=critical,timeStamping" "keyUsage=critical,digitalSignature,nonRepudiation"
    TILVO_TEST_P12_PASSWORD="$password" openssl pkcs12 -export -inkey code_signing.key \
      -in code_signing.pem -certfile ca.pem -name "Tilvo Test Code Signing" \
      -passout env:TILVO_TEST_P12_PASSWORD -out code_signing.p12
    rm -f code_signing.key code_signing.csr tsa.csr ca.key ca.srl
    echo 01 >tsa_serial
    _codesign_test_tsa_config "$(pwd)" >tsa.cnf
  )
}

# <name>.key and <name>.pem: a key and a certificate for <subject> with two extensions, issued
# by ca.pem in the current folder.
_codesign_test_leaf() {
  local name="$1" subject="$2" usage="$3" key_usage="$4"
  openssl req -new -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" \
    -subj "/CN=$subject" 2>/dev/null
  printf '%s\n' "basicConstraints=CA:FALSE" "$usage" "$key_usage" >"$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days 30 \
    -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  rm -f "$name.ext"
}

# The openssl ts configuration of the test time-stamp authority in <folder>.
_codesign_test_tsa_config() {
  cat <<EOF
[ tsa ]
default_tsa = test_tsa

[ test_tsa ]
dir = $1
serial = \$dir/tsa_serial
signer_cert = \$dir/tsa.pem
signer_key = \$dir/tsa.key
certs = \$dir/ca.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
EOF
}

# Starts the time-stamp server for the material in <folder> (made by
# make_test_code_signing_certificate) in the background and prints its URL once it listens.
# Stop it with stop_test_tsa <folder>; it also stops on its own after ten minutes.
start_test_tsa() {
  local folder="$1" waited=0
  rm -f "$folder/tsa.port"
  python3 -u "$CODESIGN_TEST_LIB/../../installer/tests/tsa_server.py" "$folder" "$folder/tsa.port" \
    </dev/null >"$folder/tsa.log" 2>&1 &
  while [ ! -s "$folder/tsa.port" ]; do
    if [ "$waited" -ge 100 ]; then
      echo "the test time-stamp server did not start (see $folder/tsa.log)" >&2
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  echo "http://127.0.0.1:$(cat "$folder/tsa.port")/"
}

# Stops the time-stamp server started for <folder>: it ends once its port file is gone.
stop_test_tsa() {
  rm -f "$1/tsa.port"
}
