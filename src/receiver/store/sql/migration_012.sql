-- What the address-resolution sensors saw, per exchange LAN and UTC
-- hour: the MACs claiming each address and how (`kind` as the sensor
-- names it), who asked for which address, each MAC's frames by kind,
-- and the sensor's probes of member addresses. An hour's rows add up
-- the minutes posted in it; times are Unix seconds.
CREATE TABLE neighbour_claims (
  hour BIGINT NOT NULL,
  exchange_id BIGINT NOT NULL,
  address TEXT NOT NULL,
  mac TEXT NOT NULL,
  kind TEXT NOT NULL,
  frames BIGINT NOT NULL,
  first_seen BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  PRIMARY KEY (hour, exchange_id, address, mac, kind)){{keyed}};

CREATE INDEX neighbour_claims_by_address ON neighbour_claims (exchange_id, address, last_seen);

CREATE TABLE neighbour_queries (
  hour BIGINT NOT NULL,
  exchange_id BIGINT NOT NULL,
  target TEXT NOT NULL,
  querier TEXT NOT NULL,
  queries BIGINT NOT NULL,
  first_seen BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  PRIMARY KEY (hour, exchange_id, target, querier)){{keyed}};

CREATE TABLE neighbour_frames (
  hour BIGINT NOT NULL,
  exchange_id BIGINT NOT NULL,
  mac TEXT NOT NULL,
  broadcast BIGINT NOT NULL,
  multicast BIGINT NOT NULL,
  arp BIGINT NOT NULL,
  nd BIGINT NOT NULL,
  PRIMARY KEY (hour, exchange_id, mac)){{keyed}};

CREATE TABLE neighbour_probes (
  hour BIGINT NOT NULL,
  exchange_id BIGINT NOT NULL,
  address TEXT NOT NULL,
  asked BIGINT NOT NULL,
  answered BIGINT NOT NULL,
  PRIMARY KEY (hour, exchange_id, address)){{keyed}};

-- Each probed address's latest outcome: `answering` 1 or 0 since
-- `since` (the first probe of the current outcome), the MACs that
-- answered last, blank-separated.
CREATE TABLE neighbour_probe_states (
  exchange_id BIGINT NOT NULL,
  address TEXT NOT NULL,
  answering BIGINT NOT NULL,
  since BIGINT NOT NULL,
  last_asked BIGINT NOT NULL,
  answered_by TEXT NOT NULL,
  PRIMARY KEY (exchange_id, address)){{keyed}};
