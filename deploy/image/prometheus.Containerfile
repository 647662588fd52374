# Debian's Prometheus alone, for the agent beside the signer in the
# Kubernetes examples: the program, the libraries it links, CA certificates
# and a numeric account. scripts/image.sh prometheus assembles rootfs/.
FROM scratch

ARG VERSION
ARG REVISION
ARG CREATED
ARG LICENSES

LABEL org.opencontainers.image.title="prometheus" \
      org.opencontainers.image.description="Prometheus from Debian's prometheus package ($REVISION), for agent mode beside zel-request-signer" \
      org.opencontainers.image.version="$VERSION" \
      org.opencontainers.image.revision="$REVISION" \
      org.opencontainers.image.created="$CREATED" \
      org.opencontainers.image.licenses="$LICENSES"

COPY rootfs/ /
# The agent's write-ahead log; a volume provides it.
COPY --chown=10002:10002 state/ /prometheus/

USER 10002:10002
WORKDIR /prometheus
VOLUME ["/prometheus"]
EXPOSE 9090
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/prometheus"]
CMD ["--config.file=/etc/prometheus/prometheus.yml", "--storage.tsdb.path=/prometheus"]
