# Sourced by test scripts: RSA test keys made once per build tree, shared with the test programs (CachedKeys.h).
#
#   orv_test_key LABEL OUT [BITS]
# Writes the RSA key of BITS (2048) bits named by LABEL to OUT (mode 0600). With ORV_TEST_KEY_DIR set the key is
# the build's <label>-rsa<bits>.pem there, made by the first run that needs it: concurrent runs wait on a lock
# file per key, a key appears under its name only when complete, and a file that holds no such key is made
# again. Without it the key is made for OUT alone. These are test keys: never production material.
orv_test_key() {
  local label=$1 out=$2 bits=${3:-2048} dir=${ORV_TEST_KEY_DIR:-}
  if [ -z "$dir" ]; then
    (umask 077 && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:"$bits" -out "$out" 2>/dev/null)
    return
  fi
  local key="$dir/$label-rsa$bits.pem"
  if ! _orv_test_key_holds "$key" "$bits"; then
    mkdir -p "$dir" && chmod 700 "$dir" || return 1
    (
      flock 9 || exit 1
      _orv_test_key_holds "$key" "$bits" && exit 0  # another run made it while this one waited
      temporary=$(mktemp "$key.XXXXXX") || exit 1
      if openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:"$bits" -out "$temporary" 2>/dev/null &&
        mv -f "$temporary" "$key"; then
        exit 0
      fi
      rm -f "$temporary"
      exit 1
    ) 9>"$key.lock" || return 1
  fi
  (umask 077 && cp "$key" "$out")
}

# Whether the file holds an RSA private key of the given size.
_orv_test_key_holds() {
  local text
  text=$(openssl pkey -in "$1" -noout -text 2>/dev/null) && [[ $text == "Private-Key: ($2 bit"* ]]
}
