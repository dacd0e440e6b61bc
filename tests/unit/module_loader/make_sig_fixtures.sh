#!/bin/sh
# Signature fixtures for the loader's host tests, made fresh by each build (keys are never
# committed): a trusted EC key and a trusted RSA key with their certificates, a key nobody trusts,
# a content file, and CMS signatures over it in the forms the tests need.
#   make_sig_fixtures.sh OPENSSL OUTDIR
set -eu
openssl=$1
out=$2
mkdir -p "$out"
cd "$out"
cert() { # name, key options...
  name=$1; shift
  "$openssl" req -new -x509 "$@" -nodes -sha256 -days 36500 -subj "/O=Kavon tests/CN=$name" \
    -keyout "$name.key.pem" -out "$name.cert.pem" 2>/dev/null
  "$openssl" x509 -in "$name.cert.pem" -outform DER -out "$name.cert.der"
}
cert trusted_ec -newkey ec -pkeyopt ec_paramgen_curve:prime256v1
cert trusted_rsa -newkey rsa:2048
cert untrusted -newkey ec -pkeyopt ec_paramgen_curve:prime256v1
"$openssl" rand -out content.bin 4096

sign() { # output, signer, extra options...
  o=$1; s=$2; shift 2
  "$openssl" cms -sign -binary -nocerts -outform DER -in content.bin -signer "$s.cert.pem" \
    -inkey "$s.key.pem" -out "$o" "$@"
}
sign ec.p7s trusted_ec -noattr -md sha256
sign rsa.p7s trusted_rsa -noattr -md sha256
sign ec_attrs.p7s trusted_ec -md sha256
sign untrusted.p7s untrusted -noattr -md sha256
sign attached.p7s trusted_ec -noattr -md sha256 -nodetach
sign sha1.p7s trusted_ec -noattr -md sha1
sign skid.p7s trusted_ec -noattr -md sha256 -keyid
touch stamp
