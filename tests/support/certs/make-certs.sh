#!/usr/bin/env bash
# Regenerates the TLS files served by HttpsTestServer.
# The private keys are for tests only and are committed on purpose: never trust
# these certificates outside the test suite.
set -euo pipefail

cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Fixed dates let tests rely on them. 2119 lies past 2050, so the end dates are
# written as GeneralizedTime, which OpenSSL and Qt both read.
valid_from=20200101000000Z
valid_until=21191231235959Z
expired_until=20210101000000Z

cat > "$work/openssl.cnf" <<CNF
[ca]
default_ca = test_ca

[test_ca]
database = $work/index.txt
new_certs_dir = $work
serial = $work/serial
default_md = sha256
policy = any_name
unique_subject = no
email_in_dn = no
copy_extensions = none

[any_name]
commonName = supplied

[req]
distinguished_name = req_name
prompt = no

[req_name]

[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = \$ENV::SUBJECT_ALT_NAME
CNF
touch "$work/index.txt"
# The config names this variable, so it must exist even when no server cert is made.
export SUBJECT_ALT_NAME=DNS:localhost

new_key() {
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"
}

# sign NAME CA_NAME SUBJECT EXTENSIONS END_DATE [more 'openssl ca' options]
sign() {
    local name=$1 ca=$2 subject=$3 extensions=$4 end=$5
    shift 5
    openssl req -new -config "$work/openssl.cnf" -key "$name.key" -subj "$subject" \
        -out "$work/$name.csr"
    openssl ca -batch -notext -rand_serial -config "$work/openssl.cnf" \
        -cert "$ca.pem" -keyfile "$ca.key" -extensions "$extensions" \
        -startdate "$valid_from" -enddate "$end" \
        -in "$work/$name.csr" -out "$name.pem" "$@"
}

make_ca() {
    local name=$1 subject=$2
    new_key "$name"
    # -selfsign signs with the request's own key, so "$name.pem" is not read.
    sign "$name" "$name" "$subject" ca_ext "$valid_until" -selfsign
}

make_server() {
    local name=$1 ca=$2 alt_names=$3 end=$4
    new_key "$name"
    SUBJECT_ALT_NAME=$alt_names sign "$name" "$ca" "/CN=$name.test" server_ext "$end"
}

make_ca ca "/CN=Talvix Test CA"
make_ca untrusted-ca "/CN=Talvix Untrusted Test CA"

local_names="IP:127.0.0.1,DNS:localhost"
make_server server ca "$local_names" "$valid_until"
make_server wronghost ca "DNS:other.example" "$valid_until"
make_server expired ca "$local_names" "$expired_until"
make_server untrusted untrusted-ca "$local_names" "$valid_until"
# A name that does not resolve: only a proxy that maps it reaches the server.
proxied_names="DNS:updates.talvix.test"
make_server namedhost ca "$proxied_names" "$valid_until"
make_server untrusted-namedhost untrusted-ca "$proxied_names" "$valid_until"

chmod 644 ./*.pem ./*.key
