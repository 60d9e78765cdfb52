// deploy/kubernetes.yaml checked offline: every object against the Kubernetes API's
// schema for its kind, and what the service needs of it, which a schema cannot know.
// Run: node --test tests/deploy
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { parseAllDocuments } from 'yaml';
import { Deployment } from 'kubernetes-models/apps/v1/Deployment';
import { Service } from 'kubernetes-models/v1/Service';
import { PodDisruptionBudget } from 'kubernetes-models/policy/v1/PodDisruptionBudget';

const manifest = new URL('../../deploy/kubernetes.yaml', import.meta.url);
const documents = parseAllDocuments(readFileSync(manifest, 'utf8'));
const objects = documents.map((document) => document.toJS());
const models = {
    'apps/v1 Deployment': Deployment,
    'v1 Service': Service,
    'policy/v1 PodDisruptionBudget': PodDisruptionBudget,
};
const one = (kind) => {
    const found = objects.filter((object) => object.kind === kind);
    assert.equal(found.length, 1, `one ${kind}`);
    return found[0];
};

test('the file is YAML, and every object is valid for its kind', () => {
    for (const document of documents) assert.deepEqual(document.errors, []);
    assert.deepEqual(objects.map((object) => object.kind).sort(), ['Deployment', 'PodDisruptionBudget', 'Service']);
    for (const object of objects) {
        const Model = models[`${object.apiVersion} ${object.kind}`];
        assert.ok(Model, `no model for ${object.apiVersion} ${object.kind}`);
        assert.doesNotThrow(() => new Model(object).validate(), `${object.kind} is not valid`);
    }
});

test('the schema check catches a wrong type', () => {
    const deployment = structuredClone(one('Deployment'));
    deployment.spec.replicas = 'two';
    assert.throws(() => new Deployment(deployment).validate(), /replicas must be integer/);
});

test('a rolling update never has fewer instances than asked for', () => {
    const { spec } = one('Deployment');
    assert.ok(spec.replicas >= 2, 'two instances at least');
    assert.equal(spec.strategy.type, 'RollingUpdate');
    assert.equal(spec.strategy.rollingUpdate.maxUnavailable, 0);
    assert.ok(spec.strategy.rollingUpdate.maxSurge >= 1);
});

test('ready on the help page, alive while the port accepts', () => {
    const [container] = one('Deployment').spec.template.spec.containers;
    const port = container.ports.find((p) => p.containerPort === 8080);
    assert.ok(port, 'port 8080');
    const isPort = (value) => value === 8080 || value === port.name;
    assert.equal(container.readinessProbe.httpGet.path, '/help');
    assert.ok(isPort(container.readinessProbe.httpGet.port));
    assert.ok(isPort(container.livenessProbe.tcpSocket.port));
});

test('a pod being removed serves on until the Service has dropped it', () => {
    const { spec } = one('Deployment').spec.template;
    const seconds = spec.containers[0].lifecycle.preStop.sleep.seconds;
    assert.ok(seconds >= 5, 'long enough for endpoints and forwarding rules to follow');
    assert.ok(spec.terminationGracePeriodSeconds > seconds, 'the grace period outlasts preStop');
});

test('unprivileged: not root, a read-only root, no capabilities', () => {
    const { spec } = one('Deployment').spec.template;
    const [container] = spec.containers;
    assert.equal(spec.securityContext.runAsNonRoot, true);
    assert.ok(spec.securityContext.runAsUser > 0);
    assert.equal(container.securityContext.readOnlyRootFilesystem, true);
    assert.equal(container.securityContext.allowPrivilegeEscalation, false);
    assert.deepEqual(container.securityContext.capabilities.drop, ['ALL']);
    assert.equal(container.securityContext.capabilities.add, undefined);
});

test('CPU requested as limited, in whole CPUs', () => {
    const { resources } = one('Deployment').spec.template.spec.containers[0];
    assert.match(String(resources.limits.cpu), /^[1-9][0-9]*$/, 'whole CPUs, no millicores');
    assert.equal(String(resources.requests.cpu), String(resources.limits.cpu));
    assert.equal(resources.requests.memory, resources.limits.memory, 'the Guaranteed class');
});

test('the Service and the budget select exactly the pods of the Deployment', () => {
    const deployment = one('Deployment');
    const labels = deployment.spec.template.metadata.labels;
    assert.deepEqual(deployment.spec.selector.matchLabels, labels);
    const service = one('Service');
    assert.deepEqual(service.spec.selector, labels);
    const [container] = deployment.spec.template.spec.containers;
    const named = container.ports.map((p) => p.name);
    for (const port of service.spec.ports) assert.ok(port.targetPort === 8080 || named.includes(port.targetPort));
    const budget = one('PodDisruptionBudget');
    assert.deepEqual(budget.spec.selector.matchLabels, labels);
    assert.ok(budget.spec.maxUnavailable === 1 || budget.spec.minAvailable < deployment.spec.replicas);
});
