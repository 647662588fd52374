# The zel-request-signer image: nothing but the program, the Debian shared
# libraries it links, the FIPS provider with its configuration, CA
# certificates and the account it runs as. scripts/image.sh assembles rootfs/
# from the build and the host's Debian packages; no base image is pulled.
FROM scratch

ARG VERSION
ARG REVISION
ARG CREATED
ARG LICENSES

LABEL org.opencontainers.image.title="zel-request-signer" \
      org.opencontainers.image.description="Signing reverse proxy for Prometheus remote write: signs each request with an Ed25519 or ECDSA API key (OpenSSL 3 FIPS provider) and forwards it to one endpoint" \
      org.opencontainers.image.version="$VERSION" \
      org.opencontainers.image.revision="$REVISION" \
      org.opencontainers.image.created="$CREATED" \
      org.opencontainers.image.licenses="$LICENSES" \
      org.opencontainers.image.documentation="/usr/share/doc/zel-request-signer/README.md"

COPY rootfs/ /
# The one writable path: the token validity file, and the log file when
# logger.file is on (there is no /var/log/zel-request-signer, so the log goes
# to the working directory). A volume provides it; the rest can be read-only.
COPY --chown=10001:10001 state/ /var/lib/zel-request-signer/

ENV OPENSSL_CONF=/usr/lib/zel-request-signer/openssl.cnf \
    OPENSSL_MODULES=/usr/lib/zel-request-signer/ossl-modules

USER 10001:10001
WORKDIR /var/lib/zel-request-signer
VOLUME ["/var/lib/zel-request-signer"]
EXPOSE 61095
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/zel-request-signer"]
CMD ["--config", "/etc/zel-request-signer/config.yaml"]
